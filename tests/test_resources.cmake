# Read by ctest after the discovered tests (tests/CMakeLists.txt adds it):
# the cores the tests need. The test command runs more ctest slots than
# cores (scripts/test.sh), each test one slot by default, so tests that
# mostly wait share a core; a test that boots the whole program keeps real
# time (frames, sound, time-outs) and takes two slots: PROCESSORS 2.
# The whole-program tests take from seconds to a minute and more, most others
# a second: ctest starts the costly ones first (COST; on a clean clone it has
# no times of its own yet), so that the end of the run is short tests on every
# core rather than one long test on one.
#
# A test boots the program when its file includes "tests/support/program.h",
# directly or through a header of its own folder or of tests/support (as
# tests/support/journey.h does): the files are read here, at every ctest run,
# so a new whole-program test needs nothing more.
#
# Set by the includer: dvr_test_source_dir (tests/) and dvr_test_programs
# (the test programs, test_<folder>).

# The suites of the files in dir that boot the program, as a regex of test names.
function(dvr_whole_program_regex dir out)
  set(booting_includes "tests/support/program\\.h")
  file(GLOB headers ${dir}/*.h ${dir}/../support/*.h)
  foreach(h ${headers})
    file(STRINGS ${h} boots REGEX "^#include \"tests/support/program\\.h\"")
    if(boots)
      get_filename_component(name ${h} NAME)
      string(REPLACE "." "\\." name "${name}")
      list(APPEND booting_includes "([a-z_]+/)*${name}")
    endif()
  endforeach()
  list(JOIN booting_includes "|" booting_includes)
  set(suites "")
  file(GLOB srcs ${dir}/*.cpp)
  foreach(src ${srcs})
    file(STRINGS ${src} boots REGEX "^#include \"(${booting_includes})\"")
    if(NOT boots)
      continue()
    endif()
    file(STRINGS ${src} tests REGEX "^[ \t]*TEST(_F|_P)?\\([A-Za-z0-9_]+,")
    foreach(t ${tests})
      string(REGEX REPLACE "^[ \t]*TEST(_F|_P)?\\(([A-Za-z0-9_]+),.*" "\\2" suite "${t}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  list(JOIN suites "|" suites)
  if(suites)
    # Instantiated suites carry a prefix ("Cuts/KeepRecordings.EveryFile...").
    set(${out} "^([A-Za-z0-9_]+/)?(${suites})\\." PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

foreach(program ${dvr_test_programs})
  string(REGEX REPLACE "^test_" "" folder "${program}")
  dvr_whole_program_regex(${dvr_test_source_dir}/${folder} whole_program)
  if(NOT whole_program)
    continue()
  endif()
  foreach(test IN LISTS ${program}_TESTS)
    if(test MATCHES "${whole_program}")
      set_tests_properties("${test}" PROPERTIES PROCESSORS 2 COST 2)
    endif()
  endforeach()
endforeach()
