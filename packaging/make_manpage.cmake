# Writes a program's man page in section 1 from its own --help and --version (the version in
# its title line), gzip'd, so the page always says what the program says. Run by the build:
#   cmake -DPROGRAM=... -DNAME=... -DHELP2MAN=... -DGZIP=... -DINCLUDE=... -DOUTPUT=...
#         -P make_manpage.cmake
# NAME is the line under NAME in the page: what the program does.
foreach(name PROGRAM NAME HELP2MAN GZIP INCLUDE OUTPUT)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "make_manpage.cmake needs -D${name}=")
  endif()
endforeach()

set(page "${OUTPUT}.tmp")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8
          ${HELP2MAN} --no-info --section=1 --manual=Velquist
          "--name=${NAME}"
          --include=${INCLUDE} --output=${page} ${PROGRAM}
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${page})
  message(FATAL_ERROR "help2man could not write the man page of ${PROGRAM}")
endif()
# -n: no name or time stamp inside, so the same page compresses to the same bytes.
execute_process(COMMAND ${GZIP} -9 -n -c ${page} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE result)
file(REMOVE ${page})
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "gzip could not compress the man page")
endif()
