# The boot after a cut-off start: brix-crypt finds the fingerprint of the unfinished start and
# rolls the device back through a device-mapper view; the file system's files are then listed.
. /scenario/layout.sh
. /scenario/request.sh
write_request
brix-crypt
echo "@@ brix-crypt-exit $?"
echo "@@ mappings $(ls /dev/mapper | grep -vc '^control$')"
. /scenario/list-files.sh
list_files "$ROOT_LINK"
