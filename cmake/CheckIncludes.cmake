# Layering rules on #include lines, checked as part of the build.
#
# A rule names some files (globs relative to the source folder, each covering the files its
# pattern matches in its folder and in every subfolder beneath it, so "media/*.h" covers
# media/x/y.h too), a regular expression for the include names those files must not use, and the
# message to show when one does. The include name is the text between the quotes or angle
# brackets of an "#include" line (for example app/CBrevantoDlg.h). A name with "." or ".." parts
# is checked as written and as it resolves from the source folder and from the including file's
# folder, so "../talk/X.h" in media/A.cpp and "./../hwdecode/Y.h" both count as what they name
# (talk/X.h, hwdecode/Y.h). The rules are rows of a rules file, each a call
#
#   include_rule("<glob>[;<glob>...]" "<forbidden include regex>" "<message>")
#
# A rule whose globs match no file fails too, so that a renamed file cannot slip out of its
# rule unnoticed. Every line that begins with "#include" counts, even inside "#if 0" or a
# "/* */" comment; one after "//" does not.
#
# Included from a CMakeLists.txt, this file provides
#   tarv_add_include_check(<target> <rules file>)
# which adds <target> to the default build; it runs this file as a script over the rules
# whenever the script, the rules file or a checked file changes, and fails the build with
# every breach listed. The same check by hand:
#   cmake -DTARV_SOURCE_DIR=<source folder> -DTARV_INCLUDE_RULES=<rules file> \
#         [-DTARV_STAMP=<file touched on success>] -P cmake/CheckIncludes.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  # ---- the check ----
  cmake_policy(VERSION 3.25)
  foreach(var TARV_SOURCE_DIR TARV_INCLUDE_RULES)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "CheckIncludes.cmake: -D${var}=... is required")
    endif()
  endforeach()
  if(DEFINED TARV_STAMP)
    file(REMOVE "${TARV_STAMP}")
  endif()

  set(_breaches "")
  function(include_rule globs forbidden message)
    set(files "")
    foreach(glob IN LISTS globs)
      file(GLOB_RECURSE matched RELATIVE "${TARV_SOURCE_DIR}" "${TARV_SOURCE_DIR}/${glob}")
      list(APPEND files ${matched})
    endforeach()
    list(REMOVE_DUPLICATES files)
    list(SORT files)
    set(breaches ${_breaches})
    if(NOT files)
      list(APPEND breaches "  no file matches \"${globs}\" (${message})")
    endif()
    foreach(file IN LISTS files)
      get_filename_component(folder "${file}" DIRECTORY)
      file(STRINGS "${TARV_SOURCE_DIR}/${file}" lines ENCODING UTF-8
           REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]*[>\"]")
      foreach(line IN LISTS lines)
        if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"]")
          set(name "${CMAKE_MATCH_1}")
          if(name MATCHES "${forbidden}")
            list(APPEND breaches "  ${file}: #include \"${name}\": ${message}")
          elseif(name MATCHES "(^|/)\\.\\.?(/|$)")
            # A relative spelling: what it names from the source folder, and from the file's.
            cmake_path(SET from_root NORMALIZE "${name}")
            if(folder STREQUAL "")
              set(from_file "${from_root}")
            else()
              cmake_path(SET from_file NORMALIZE "${folder}/${name}")
            endif()
            foreach(resolved "${from_root}" "${from_file}")
              if(resolved MATCHES "${forbidden}")
                list(APPEND breaches
                     "  ${file}: #include \"${name}\" (${resolved}): ${message}")
                break()
              endif()
            endforeach()
          endif()
        endif()
      endforeach()
    endforeach()
    set(_breaches ${breaches} PARENT_SCOPE)
  endfunction()

  include("${TARV_INCLUDE_RULES}")

  if(_breaches)
    list(JOIN _breaches "\n" text)
    message(FATAL_ERROR "Include layering rules broken (${TARV_INCLUDE_RULES}):\n${text}\n")
  endif()
  if(DEFINED TARV_STAMP)
    file(TOUCH "${TARV_STAMP}")
  endif()
  return()
endif()

# ---- the build's target ----
function(tarv_add_include_check target rules)
  # The files the rules name, so that the check runs again when one of them changes (and the
  # globs are evaluated again when files come or go).
  set(_checked "")
  function(include_rule globs forbidden message)
    set(files ${_checked})
    foreach(glob IN LISTS globs)
      file(GLOB_RECURSE matched CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${glob}")
      list(APPEND files ${matched})
    endforeach()
    set(_checked ${files} PARENT_SCOPE)
  endfunction()
  include("${rules}")
  list(REMOVE_DUPLICATES _checked)

  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}.stamp")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" "-DTARV_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
            "-DTARV_INCLUDE_RULES=${rules}" "-DTARV_STAMP=${stamp}" -P
            "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    DEPENDS "${CMAKE_CURRENT_FUNCTION_LIST_FILE}" "${rules}" ${_checked}
    COMMENT "Checking the include layering rules of ${rules}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${stamp}")
endfunction()
