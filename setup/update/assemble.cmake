# Assembles the update folder a user runs `setup` in: the downloader as "Imagelift.app" with
# what it loads, the update utility with its driver library, the bus service, the virtual
# device's INF and the two packages the update's command lines name, built for the simulated
# Lumarel 460.
#
#   cmake -D BIN=<program folder> -D OUT=<update folder> -D INF=<1394vdev.inf> [-D LIST=<file>]
#         -P assemble.cmake
#
# The folder stands on its own: every library of ours that its programs link is copied into its
# lib/ folder, where the programs look for libraries and nowhere else (run path "$ORIGIN/lib";
# the libraries there "$ORIGIN"), so the folder runs wherever it is copied on a machine with the
# same system packages, and a file a key batch's read makes beside the programs is never loaded.
# The access library and the driver library stay beside the programs, where these load them by
# name. A downloader left as "Imagelift.exe" by an update that was cut short is replaced.
# LIST, when given, receives the names of the files put into the folder (relative, one a line).
foreach(v BIN OUT INF)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "assemble.cmake needs -D ${v}=...")
  endif()
endforeach()

file(MAKE_DIRECTORY ${OUT})
file(REMOVE ${OUT}/Imagelift.exe)
# Libraries an earlier assembly put beside the programs, and the lib/ folder, made anew.
file(GLOB stale ${OUT}/liblumarel_*.so ${OUT}/libvsk_*.so)
if(stale)
  file(REMOVE ${stale})
endif()
file(REMOVE_RECURSE ${OUT}/lib)
file(MAKE_DIRECTORY ${OUT}/lib)
set(placed Imagelift.app)
file(COPY_FILE ${BIN}/Imagelift ${OUT}/Imagelift.app)
foreach(f Vsk1394api.dll db1_clean.mdb lumarel-bus setup libXDRVKIT.so shell_connected.xpm shell_not_connected.xpm)
  if(EXISTS ${BIN}/${f})
    file(COPY_FILE ${BIN}/${f} ${OUT}/${f})
    list(APPEND placed ${f})
  endif()
endforeach()

# Our libraries the programs load, found as the loader finds them from the program folder;
# system libraries (Qt, the C++ run time, ...) are the machine's own. The driver library is
# linked under the name "$ORIGIN/libXDRVKIT.so" (its own folder's file, copied above).
file(REAL_PATH ${BIN}/lib lib)
file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES ${BIN}/Imagelift ${BIN}/setup ${BIN}/lumarel-bus
  LIBRARIES ${BIN}/libXDRVKIT.so
  MODULES ${BIN}/Vsk1394api.dll
  PRE_EXCLUDE_REGEXES "^\\$ORIGIN/"
  RESOLVED_DEPENDENCIES_VAR loaded
  UNRESOLVED_DEPENDENCIES_VAR unresolved)
if(unresolved)
  message(FATAL_ERROR "the update's programs need libraries that cannot be found: ${unresolved}")
endif()
set(ours "")
foreach(dep IN LISTS loaded)
  file(REAL_PATH ${dep} real)
  cmake_path(GET real PARENT_PATH folder)
  if(folder STREQUAL lib)
    cmake_path(GET real FILENAME name)
    file(COPY_FILE ${real} ${OUT}/lib/${name})
    list(APPEND ours lib/${name})
  endif()
endforeach()
list(REMOVE_DUPLICATES ours)
list(APPEND placed ${ours})

# The build gives these run paths already; set here, they hold whatever the build folder was.
foreach(f Imagelift.app setup lumarel-bus Vsk1394api.dll libXDRVKIT.so ${ours})
  unset(runpath)
  unset(rpath)
  file(READ_ELF ${OUT}/${f} RUNPATH runpath RPATH rpath)
  if(f MATCHES "^lib/")
    set(wanted "$ORIGIN")
  else()
    set(wanted "$ORIGIN/lib")
  endif()
  if((runpath OR rpath) AND NOT runpath STREQUAL wanted)
    file(RPATH_SET FILE ${OUT}/${f} NEW_RPATH "${wanted}")
  endif()
endforeach()

if(IS_DIRECTORY ${BIN}/help)
  file(COPY ${BIN}/help DESTINATION ${OUT})
  file(GLOB_RECURSE pages RELATIVE ${OUT} ${OUT}/help/*)
  list(APPEND placed ${pages})
endif()
file(COPY_FILE ${INF} ${OUT}/1394vdev.inf)
list(APPEND placed 1394vdev.inf)

# Images for the simulated device: their contents are only bytes to the device, which keeps
# them with their CRCs; the dates tell the versions apart.
set(work ${OUT}/.images)
file(MAKE_DIRECTORY ${work})
string(REPEAT "Lumarel 460 application image (simulated) " 150 app)
string(REPEAT "Lumarel 460 configuration data " 20 cne)
string(REPEAT "Lumarel 460 bootloader image (simulated) " 80 boot)
file(WRITE ${work}/app.bin "${app}")
file(WRITE ${work}/config.bin "${cne}")
file(WRITE ${work}/boot.bin "${boot}")
execute_process(
  COMMAND ${BIN}/fwpbuild -o ${OUT}/Lumarel_20040623_rc2_build2632.fwp --image1 ${work}/app.bin@0x10000000
          --config ${work}/config.bin --date 20040623 --time 120000
  RESULT_VARIABLE rc1)
execute_process(
  COMMAND ${BIN}/fwpbuild -o ${OUT}/bl1394_nrxLumarel_20040606_rc1__build2538.fwp --image1 ${work}/boot.bin@0x00000000
          --date 20040606 --time 120000
  RESULT_VARIABLE rc2)
file(REMOVE_RECURSE ${work})
if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
  message(FATAL_ERROR "fwpbuild could not write the update's packages")
endif()
list(APPEND placed Lumarel_20040623_rc2_build2632.fwp bl1394_nrxLumarel_20040606_rc1__build2538.fwp)

if(DEFINED LIST)
  list(JOIN placed "\n" text)
  file(WRITE ${LIST} "${text}\n")
endif()
