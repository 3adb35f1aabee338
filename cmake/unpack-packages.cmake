# For the toolchain files whose C library cannot be installed beside the
# host's: fetches Debian packages of another architecture with apt-get
# download and unpacks them into root. They are unpacked beside it and moved
# in whole, so that an unpacking stopped half way is made again rather than
# taken as done.
function(unpack_packages root)
	set(part ${root}.part)
	file(REMOVE_RECURSE ${part})
	file(MAKE_DIRECTORY ${part})
	execute_process(COMMAND sh -c "apt-get download \"$@\" && for deb in *.deb; do dpkg-deb -x \"$deb\" .; done" sh ${ARGN}
		WORKING_DIRECTORY ${part} COMMAND_ERROR_IS_FATAL ANY)
	file(REMOVE_RECURSE ${root})
	file(RENAME ${part} ${root})
endfunction()
