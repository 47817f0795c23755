# Beyond the plug-in itself, each part of the build (the WAV tools, every group of tests, the
# benchmark) is built when what it needs is installed. Configuring names each part it leaves
# out with the Debian packages that would bring it, and writes them to tamberly-left-out.txt
# in the build folder (empty when nothing was left out), which scripts/test.sh checks.
set_property(GLOBAL PROPERTY TAMBERLY_LEFT_OUT "")

# tamberly_part(VAR "what it is" [NEEDS VARIABLE PACKAGE]...): VAR is ON when every VARIABLE is
# true (a found path, a _FOUND flag or another part's VAR); otherwise the part is reported with
# the packages of the VARIABLEs that are not.
function(tamberly_part var what)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "NEEDS")
  set(missing "")
  list(LENGTH arg_NEEDS count)
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE 0 ${last} 2)
      math(EXPR j "${i} + 1")
      list(GET arg_NEEDS ${i} variable)
      list(GET arg_NEEDS ${j} package)
      if(NOT ${variable})
        list(APPEND missing ${package})
      endif()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES missing)
  if(missing)
    list(JOIN missing " " packages)
    message(STATUS "Leaving out ${what}: apt-get install ${packages}")
    set_property(GLOBAL APPEND PROPERTY TAMBERLY_LEFT_OUT "${what}: ${packages}")
    set(${var} OFF PARENT_SCOPE)
  else()
    set(${var} ON PARENT_SCOPE)
  endif()
endfunction()

# Called once at the end of the top-level list file.
function(tamberly_write_left_out)
  get_property(left_out GLOBAL PROPERTY TAMBERLY_LEFT_OUT)
  list(JOIN left_out "\n" text)
  if(text)
    string(APPEND text "\n")
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/tamberly-left-out.txt "${text}")
endfunction()
