# The floors of the program and the include check that holds them.
#
# The top CMakeLists.txt includes this file and checks the tree at every
# configuration: a wrong include makes configuration fail, naming the file
# and the include. Run as a script it checks the tree DVR_TREE instead (the
# tests give it small trees of their own):
#
#     cmake -DDVR_TREE=DIR -P cmake/floors.cmake
#
# It holds the check of two shared lists as well (below: the message ids and
# the registrations upwards).
#
# The rules, for the files of the program's folders (tests/ and tools/ are
# outside them: they make and drive boards):
# - A folder includes headers of its own floor and of the floors below it,
#   never of one above it nor of another folder on its floor (record and
#   display never include each other). Calls that must go up (a setting
#   applied to a subsystem, a status change seen by a front end) go through a
#   registration: the lower floor declares a hook, the upper floor sets it at
#   start-up (as platform/platform_log.h does).
# - The simulated board (platform/sim/) is one implementation of the seam,
#   beside it: only the board itself and its main (app/sim/) include its
#   headers. The rest of platform/ (the seam's headers, the media framework,
#   the codec engine) is board-neutral, and the program above it never knows
#   which board it runs on.
# - A folder's test_access.h declares what only the tests read of the
#   folder's modules: only the folder's own sources, which define it, include
#   it; no header and no other folder does.

# The floors, bottom to top.
set(dvr_floors
  "platform:1" "core:2" "record/mux:3" "capture:4" "record:5" "display:5" "ui:6" "remote:7" "app:8")
# Includes still going up, as "from->to" folder pairs, while they are being
# moved down or inverted. Each entry is a debt: empty this list.
set(dvr_floor_exceptions)

# The folder of a path relative to the tree ("record/mux/mp4.h" -> record/mux);
# empty when it is none of the program's.
function(dvr_folder_of path out)
  set(folder "")
  foreach(entry ${dvr_floors})
    string(REPLACE ":" ";" pair ${entry})
    list(GET pair 0 dir)
    string(LENGTH "${dir}/" len)
    string(SUBSTRING "${path}" 0 ${len} head)
    string(LENGTH "${folder}" best)
    if(head STREQUAL "${dir}/" AND len GREATER best)
      set(folder ${dir})
    endif()
  endforeach()
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

function(dvr_floor_of folder out)
  foreach(entry ${dvr_floors})
    string(REPLACE ":" ";" pair ${entry})
    list(GET pair 0 dir)
    if(dir STREQUAL folder)
      list(GET pair 1 floor)
      set(${out} ${floor} PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# Whether file f (of folder from) may include header; else why not, in *why.
function(dvr_include_refused f from header why)
  set(${why} "" PARENT_SCOPE)
  dvr_floor_of(${from} from_floor)
  if(header MATCHES "^platform/sim/")
    if(NOT f MATCHES "^platform/sim/" AND NOT f MATCHES "^app/sim/")
      set(${why} "${f} (floor ${from_floor}) includes \"${header}\" (the simulated board: only platform/sim/ and app/sim/ include it)" PARENT_SCOPE)
    endif()
    return()
  endif()
  dvr_folder_of(${header} to)
  if(header MATCHES "/test_access\\.h$")
    get_filename_component(header_dir ${header} DIRECTORY)
    get_filename_component(f_dir ${f} DIRECTORY)
    if(NOT f MATCHES "\\.(cpp|c)$" OR NOT f_dir STREQUAL header_dir)
      set(${why} "${f} includes \"${header}\" (what only the tests read: only the sources of ${header_dir}/ include it)" PARENT_SCOPE)
    endif()
    return()
  endif()
  if(to STREQUAL "" OR to STREQUAL from)
    return()
  endif()
  dvr_floor_of(${to} to_floor)
  if(to_floor LESS from_floor)
    return()
  endif()
  list(FIND dvr_floor_exceptions "${from}->${to}" allowed)
  if(allowed EQUAL -1)
    set(${why} "${f} (floor ${from_floor}) includes \"${header}\" (${to}, floor ${to_floor})" PARENT_SCOPE)
  endif()
endfunction()

# Every refused include of the program's files under tree, one per line.
function(dvr_include_errors tree out)
  set(errors "")
  set(glob_options "")
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set(glob_options CONFIGURE_DEPENDS)  # a new file is checked at the next build
  endif()
  foreach(entry ${dvr_floors})
    string(REPLACE ":" ";" pair ${entry})
    list(GET pair 0 dir)
    file(GLOB_RECURSE floor_files ${glob_options} RELATIVE ${tree} ${tree}/${dir}/*.h ${tree}/${dir}/*.cpp
         ${tree}/${dir}/*.c)
    foreach(f ${floor_files})
      dvr_folder_of(${f} from)
      if(NOT from STREQUAL dir)
        continue()  # a file of a nested folder (record/mux under record) is checked as its own
      endif()
      file(STRINGS ${tree}/${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
      foreach(line ${includes})
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
        dvr_include_refused(${f} ${from} ${header} why)
        if(why)
          string(APPEND errors "\n  ${why}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(${out} "${errors}" PARENT_SCOPE)
endfunction()

function(dvr_check_includes tree)
  dvr_include_errors(${tree} errors)
  if(errors)
    message(FATAL_ERROR "Includes that break the floors:${errors}")
  endif()
endfunction()

# Two lists every floor shares, each kept in one place:
# - The message ids: a message is named from core/message_ids.h, the list
#   beside the message table. A program file that calls message_text with a
#   bare number, or gives a kMsg name a number of its own, is refused.
# - The registrations upwards: each folder registers its calls in one
#   function that dvr_register (app/registrations.cpp) calls, in order, before
#   any thread. A static initialiser that registers (the "[[maybe_unused]]
#   const bool x = (install(...), true)" idiom, or a constructor function)
#   runs only when the link happens to keep its object: it is refused. The
#   simulated board (platform/sim/) is outside the rule: its sound card's
#   plugins are loaded by the sound library, not registered by the program.
set(dvr_message_ids_file "core/message_ids.h")

function(dvr_source_errors tree out)
  set(errors "")
  set(glob_options "")
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set(glob_options CONFIGURE_DEPENDS)
  endif()
  foreach(entry ${dvr_floors})
    string(REPLACE ":" ";" pair ${entry})
    list(GET pair 0 dir)
    file(GLOB_RECURSE floor_files ${glob_options} RELATIVE ${tree} ${tree}/${dir}/*.h ${tree}/${dir}/*.cpp
         ${tree}/${dir}/*.c)
    foreach(f ${floor_files})
      dvr_folder_of(${f} from)
      if(NOT from STREQUAL dir)
        continue()
      endif()
      if(NOT f STREQUAL dvr_message_ids_file)
        file(STRINGS ${tree}/${f} bare REGEX "message_text\\([ \t]*[0-9]|kMsg[A-Za-z0-9_]*[ \t]*=[ \t]*[0-9]")
        foreach(line ${bare})
          string(STRIP "${line}" line)
          string(APPEND errors "\n  ${f}: a message id of its own: \"${line}\" (name it from ${dvr_message_ids_file})")
        endforeach()
      endif()
      if(NOT f MATCHES "^platform/sim/")
        file(STRINGS ${tree}/${f} static_calls REGEX
             "\\[\\[maybe_unused\\]\\][ \t]+(static[ \t]+)?(const[ \t]+)?bool[ \t]+[A-Za-z0-9_]+[ \t]*=|gnu::constructor|__attribute__[ \t]*\\(\\([ \t]*constructor")
        foreach(line ${static_calls})
          string(STRIP "${line}" line)
          string(APPEND errors "\n  ${f}: a registration in a static initialiser: \"${line}\" (register it in the folder's registration function)")
        endforeach()
      endif()
    endforeach()
  endforeach()
  set(${out} "${errors}" PARENT_SCOPE)
endfunction()

function(dvr_check_sources tree)
  dvr_source_errors(${tree} errors)
  if(errors)
    message(FATAL_ERROR "Lines outside their one place:${errors}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT DVR_TREE)
    message(FATAL_ERROR "usage: cmake -DDVR_TREE=DIR -P floors.cmake")
  endif()
  dvr_check_includes(${DVR_TREE})
  dvr_check_sources(${DVR_TREE})
endif()
