# Configures the packaged platform.conf (INPUT, as the settings tables made
# it) into OUTPUT: its @IMGCHK_...@ variables, given with -D.
cmake_minimum_required(VERSION 3.25)
configure_file(${INPUT} ${OUTPUT} @ONLY)
