# The build's include layering check (cmake/CheckIncludes.cmake) run over small fixture trees:
# which include lines break a rule (spelled from the source folder or relative to the including
# file, in files of the rule's folders and of their subfolders), that a breach names the file,
# the include and the rule's message, that every broken rule is listed, that a rule over no file
# fails, and that the stamp is written only when every rule holds.
#
#   cmake -DTARV_SOURCE_DIR=<source folder> -DWORK_DIR=<scratch folder> -P CheckIncludes_test.cmake
cmake_minimum_required(VERSION 3.25)

set(checker "${TARV_SOURCE_DIR}/cmake/CheckIncludes.cmake")
set(failures "")

# Writes a fixture with app/Panel.h and app/Panel.cpp (line added to the one named, or, when file
# is a path, to a file of its own there) and a rules file of the rows given, runs the check and
# leaves its result, output and whether it wrote the stamp in rc, log and stamped.
function(run_check name file line rules)
  set(root "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${root}")
  set(header "#pragma once\n#include <QWidget>\n#include \"app/IListPanelHost.h\"\n")
  set(source "#include \"app/Panel.h\"\n\n#include <algorithm>\n")
  if(file STREQUAL "h")
    string(APPEND header "${line}\n")
  elseif(file STREQUAL "cpp")
    string(APPEND source "${line}\n")
  elseif(NOT file STREQUAL "none")
    file(WRITE "${root}/${file}" "#include <vector>\n${line}\n")
  endif()
  string(APPEND source "\nint Panel() { return 0; }\n")
  file(WRITE "${root}/app/Panel.h" "${header}")
  file(WRITE "${root}/app/Panel.cpp" "${source}")
  file(WRITE "${root}/rules.cmake" "${rules}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DTARV_SOURCE_DIR=${root}" "-DTARV_INCLUDE_RULES=${root}/rules.cmake"
            "-DTARV_STAMP=${root}/stamp" -P "${checker}"
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(rc ${result} PARENT_SCOPE)
  set(log "${out}${err}" PARENT_SCOPE)
  if(EXISTS "${root}/stamp")
    set(stamped 1 PARENT_SCOPE)
  else()
    set(stamped 0 PARENT_SCOPE)
  endif()
endfunction()

macro(fail what)
  list(APPEND failures "${case_name}: ${what}\n${log}")
endmacro()

set(panel_rule [[include_rule("app/Panel.h;app/Panel.cpp" "(^|/)CBrevantoDlg\\.h$" "use the panel's host")
]])

# name | file the line goes into | the line | 1 when it breaks the rule
set(cases
    "folder_quoted|cpp|#include \"app/CBrevantoDlg.h\"|1"
    "no_folder|cpp|#include \"CBrevantoDlg.h\"|1"
    "angle_brackets|cpp|#include <app/CBrevantoDlg.h>|1"
    "spaces_around_hash|cpp|  #  include \"app/CBrevantoDlg.h\"|1"
    "trailing_comment|cpp|#include \"app/CBrevantoDlg.h\"  // the window|1"
    "in_the_header|h|#include \"app/CBrevantoDlg.h\"|1"
    "commented_out|cpp|// #include \"app/CBrevantoDlg.h\"|0"
    "longer_name|cpp|#include \"app/CBrevantoDlgParts.h\"|0"
    "name_ending_alike|cpp|#include \"app/NotCBrevantoDlg.h\"|0"
    "other_extension|cpp|#include \"app/CBrevantoDlg.hpp\"|0"
    "clean|none||0")

# A layering rule over whole folders, for include names spelled relative to the including file and
# for files in subfolders.
set(layer_rule [[include_rule("app/*.h;app/*.cpp" "^(talk|hwdecode)/" "use the panel's host")
]])

# name | file the line goes into (h, cpp or a path of its own) | the line | 1 when it breaks
set(layer_cases
    "layer_from_the_root|cpp|#include \"talk/TalkClient.h\"|1"
    "layer_parent|app/Other.cpp|#include \"../talk/TalkClient.h\"|1"
    "layer_dot_then_parent|app/Other.h|#include \"./../hwdecode/Decoder.h\"|1"
    "layer_through_a_folder|cpp|#include \"app/../talk/TalkClient.h\"|1"
    "layer_parent_in_angles|h|#include <../hwdecode/Decoder.h>|1"
    "layer_subfolder|app/parts/Piece.cpp|#include \"talk/TalkClient.h\"|1"
    "layer_subfolder_parents|app/parts/Piece.h|#include \"../../talk/TalkClient.h\"|1"
    "layer_deep_subfolder|app/parts/more/Piece.cpp|#include \"../../../hwdecode/Decoder.h\"|1"
    "layer_parent_back_into_app|app/Other.cpp|#include \"../app/Panel.h\"|0"
    "layer_subfolder_to_its_parent|app/parts/Piece.cpp|#include \"../Panel.h\"|0"
    "layer_name_ending_in_talk|app/Other.cpp|#include \"../mytalk/Talk.h\"|0"
    "layer_outside_the_rule|media/Other.cpp|#include \"../talk/TalkClient.h\"|0"
    "layer_other_extension_in_subfolder|app/parts/Notes.txt|#include \"../../talk/X.h\"|0")

foreach(row IN LISTS cases layer_cases)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 case_name)
  list(GET fields 1 file)
  list(GET fields 2 line)
  list(GET fields 3 breaks)
  if(case_name MATCHES "^layer_")
    run_check("${case_name}" "${file}" "${line}" "${layer_rule}")
  else()
    run_check("${case_name}" "${file}" "${line}" "${panel_rule}")
  endif()
  if(breaks)
    if(rc EQUAL 0)
      fail("the check passed")
    endif()
    if(stamped)
      fail("the stamp was written")
    endif()
    if(file STREQUAL "h")
      set(where "app/Panel.h")
    elseif(file STREQUAL "cpp")
      set(where "app/Panel.cpp")
    else()
      set(where "${file}")
    endif()
    string(FIND "${log}" "${where}: #include \"" at)
    if(at EQUAL -1)
      fail("the breach does not name ${where} and its include")
    endif()
    string(FIND "${log}" "use the panel's host" at)
    if(at EQUAL -1)
      fail("the rule's message is missing")
    endif()
  else()
    if(NOT rc EQUAL 0)
      fail("the check failed")
    endif()
    if(NOT stamped)
      fail("no stamp was written")
    endif()
  endif()
endforeach()

# Every broken rule is listed, not only the first.
set(case_name "two_rules_broken")
run_check("${case_name}" "cpp" "#include \"talk/Talk.h\"\n#include \"app/CBrevantoDlg.h\""
          "${panel_rule}include_rule(\"app/*.cpp\" \"^talk/\" \"no talk here\")\n")
if(rc EQUAL 0)
  fail("the check passed")
endif()
foreach(message "use the panel's host" "no talk here")
  string(FIND "${log}" "${message}" at)
  if(at EQUAL -1)
    fail("the breach of \"${message}\" is missing")
  endif()
endforeach()

# A ";" in a line's comment does not make its rest an include of its own.
set(case_name "semicolon_after_an_include")
run_check("${case_name}" "cpp" "#include \"app/IListPanelHost.h\"  // not the window;CBrevantoDlg.h"
          "${panel_rule}")
if(NOT rc EQUAL 0)
  fail("the check failed")
endif()

# A rule whose files are gone (renamed, say) fails instead of checking nothing.
set(case_name "rule_over_no_file")
run_check("${case_name}" "none" ""
          "${panel_rule}include_rule(\"app/Renamed.cpp\" \"x\" \"the renamed panel\")\n")
if(rc EQUAL 0)
  fail("the check passed")
endif()
string(FIND "${log}" "no file matches \"app/Renamed.cpp\"" at)
if(at EQUAL -1)
  fail("the rule over no file is not reported")
endif()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
