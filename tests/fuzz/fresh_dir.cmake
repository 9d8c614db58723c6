# cmake -DDIR=PATH -P fresh_dir.cmake: an empty directory at PATH, whatever was there before.
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
