# llm_metrics_require(<found> PACKAGE <debian package> WHAT <text>)
#   Stops the configure step when a required dependency was not found, naming the Debian
#   package that provides it (the Makefile's DEB_PACKAGES installs them all).
function(llm_metrics_require found)
  cmake_parse_arguments(ARG "" "PACKAGE;WHAT" "" ${ARGN})
  if(NOT ${found})
    message(FATAL_ERROR "${ARG_WHAT} was not found: install the Debian package ${ARG_PACKAGE} "
      "(apt-get install -y ${ARG_PACKAGE}, or `make deps`)")
  endif()
endfunction()

# llm_metrics_add_library(<target> ALIAS <name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...]
#                         [RPATH ...])
#   An ordinary shared library of the project in <lib>, exported as llm_metrics::<name>. When
#   installed it finds the project's other libraries beside it, and the directories RPATH
#   names (relative to <lib>, e.g. the folder of a module it links).
function(llm_metrics_add_library target)
  cmake_parse_arguments(ARG "" "ALIAS" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;RPATH" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  add_library(llm_metrics::${ARG_ALIAS} ALIAS ${target})
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS} llm_metrics_warnings)
  set(rpath "$ORIGIN")
  foreach(dir ${ARG_RPATH})
    list(APPEND rpath "$ORIGIN/${dir}")
  endforeach()
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${ARG_ALIAS} OUTPUT_NAME ${target}
    INSTALL_RPATH "${rpath}")
  install(TARGETS ${target} EXPORT llm_metrics_targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endfunction()

# llm_metrics_add_runner(SOURCES ... [PRIVATE_LIBS ...] [INCLUDES ...] [RPATH dir...])
#   A metric's runner, from its own folder under pipeline/runners/: its sources join
#   llm_metrics_runners with the libraries it links, the headers it reads and the folders
#   (relative to <lib>) of the modules it links, so that a new metric touches no other build
#   file.
function(llm_metrics_add_runner)
  cmake_parse_arguments(ARG "" "" "SOURCES;PRIVATE_LIBS;INCLUDES;RPATH" ${ARGN})
  target_sources(llm_metrics_runners PRIVATE ${ARG_SOURCES})
  if(ARG_PRIVATE_LIBS)
    target_link_libraries(llm_metrics_runners PRIVATE ${ARG_PRIVATE_LIBS})
  endif()
  if(ARG_INCLUDES)
    target_include_directories(llm_metrics_runners PRIVATE ${ARG_INCLUDES})
  endif()
  foreach(dir ${ARG_RPATH})
    set_property(TARGET llm_metrics_runners APPEND PROPERTY INSTALL_RPATH "$ORIGIN/${dir}")
  endforeach()
endfunction()

# llm_metrics_module_dir(<var> <relative dir>) gives the build-tree directory of a plug-in.
function(llm_metrics_module_dir var reldir)
  set(${var} "${LLM_METRICS_BUILD_MODULE_ROOT}/${reldir}" PARENT_SCOPE)
endfunction()

# llm_metrics_place_module(<target> <relative dir>)
#   Puts a shared library (a plug-in module, or a library that another module finds by its
#   own location) at <lib>/llm-metrics/<relative dir>, in the build tree and when installed,
#   so that the build tree already has the layout that a module's own-location lookups expect.
function(llm_metrics_place_module target reldir)
  cmake_parse_arguments(ARG "NO_EXPORT" "" "" ${ARGN})
  set(outdir "${LLM_METRICS_BUILD_MODULE_ROOT}/${reldir}")
  # Path from the module's directory back to <lib>, where the project's libraries live.
  file(RELATIVE_PATH back "${outdir}" "${PROJECT_BINARY_DIR}/lib")
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${outdir}"
    RUNTIME_OUTPUT_DIRECTORY "${outdir}"
    BUILD_RPATH "$ORIGIN;$ORIGIN/${back}"
    INSTALL_RPATH "$ORIGIN;$ORIGIN/${back}")
  # Libraries that others link (corvisk, veltrane) are exported; plug-ins that are only ever
  # loaded by path are not.
  if(ARG_NO_EXPORT)
    install(TARGETS ${target}
      LIBRARY DESTINATION "${LLM_METRICS_MODULE_DIR}/${reldir}"
      RUNTIME DESTINATION "${LLM_METRICS_MODULE_DIR}/${reldir}")
  else()
    get_target_property(export_name ${target} EXPORT_NAME)
    if(NOT export_name)
      set_target_properties(${target} PROPERTIES EXPORT_NAME ${target})
    endif()
    install(TARGETS ${target} EXPORT llm_metrics_targets
      LIBRARY DESTINATION "${LLM_METRICS_MODULE_DIR}/${reldir}"
      RUNTIME DESTINATION "${LLM_METRICS_MODULE_DIR}/${reldir}")
  endif()
endfunction()

# llm_metrics_add_module(<target> DIR <relative dir> SOURCES ... [LIBS ...] [PRIVATE_LIBS ...]
#                        [LINKABLE [ALIAS <name>]] [ALL_SYMBOLS] [INCLUDE <dir>]
#                        [HEADERS <file>... DESTINATION <dir>])
#   Every metric module of the project: a shared library placed by llm_metrics_place_module,
#   with hidden visibility (only what is marked LLM_METRICS_EXPORT is seen outside) unless
#   ALL_SYMBOLS. A plug-in is only ever loaded by path; a LINKABLE module (a metric class
#   that hosts link, a library other modules find by location) is also exported as
#   llm_metrics::<ALIAS, default the target>, with INCLUDE as its public include folder and HEADERS installed
#   under include/<DESTINATION>.
function(llm_metrics_add_module target)
  cmake_parse_arguments(ARG "LINKABLE;ALL_SYMBOLS" "DIR;ALIAS;INCLUDE;DESTINATION"
    "SOURCES;LIBS;PRIVATE_LIBS;HEADERS" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_link_libraries(${target} PUBLIC ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS} llm_metrics_warnings)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${target})
  if(NOT ARG_ALL_SYMBOLS)
    set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  endif()
  if(ARG_INCLUDE)
    target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${ARG_INCLUDE}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  endif()
  if(ARG_HEADERS)
    install(FILES ${ARG_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${ARG_DESTINATION})
  endif()
  if(ARG_LINKABLE)
    if(NOT ARG_ALIAS)
      set(ARG_ALIAS ${target})
    endif()
    add_library(llm_metrics::${ARG_ALIAS} ALIAS ${target})
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${ARG_ALIAS})
    llm_metrics_place_module(${target} ${ARG_DIR})
  else()
    llm_metrics_place_module(${target} ${ARG_DIR} NO_EXPORT)
  endif()
endfunction()

# llm_metrics_add_program(<target> SOURCES ... [LIBS ...])
#   An installed executable of the project: it finds the project's libraries in <prefix>/lib.
function(llm_metrics_add_program target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} llm_metrics_warnings)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# llm_metrics_add_test(<name> SOURCES ... LIBS ...)
#   One GoogleTest executable per layer; the test gets the data directories from CMake.
function(llm_metrics_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock llm_metrics_warnings)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests/common")
  target_compile_definitions(${name} PRIVATE
    LLM_METRICS_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    LLM_METRICS_BINARY_DIR="${PROJECT_BINARY_DIR}"
    LLM_METRICS_TEST_DATA_DIR="${LLM_METRICS_TEST_DATA_DIR}" LLM_METRICS_EVAL_DATA_DIR="${LLM_METRICS_EVAL_DATA_DIR}"
    LLM_METRICS_BUILD_MODULE_ROOT="${LLM_METRICS_BUILD_MODULE_ROOT}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests")
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY "${PROJECT_BINARY_DIR}")
  # "unit" tests also run under the sanitizers in CI.
  set_tests_properties(${name} PROPERTIES LABELS unit)
endfunction()

# llm_metrics_add_child_folders([EXCEPT name...] [NOT_BUILT name...])
#   add_subdirectory for every folder beside the calling CMakeLists.txt, in name order, so
#   that a new component needs no line elsewhere. EXCEPT folders are built on their own (a
#   separate project); NOT_BUILT folders hold data or scripts. Any other folder without a
#   CMakeLists.txt stops the configure step, so that nothing drops out of the build unseen.
function(llm_metrics_add_child_folders)
  cmake_parse_arguments(LLM_CHILD "" "" "EXCEPT;NOT_BUILT" ${ARGN})
  file(GLOB llm_children RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT llm_children)
  foreach(llm_child ${llm_children})
    if(NOT IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${llm_child}" OR llm_child IN_LIST LLM_CHILD_EXCEPT
       OR llm_child IN_LIST LLM_CHILD_NOT_BUILT)
      continue()
    endif()
    if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${llm_child}/CMakeLists.txt")
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${llm_child} has no CMakeLists.txt; add "
        "one, or name the folder in NOT_BUILT of ${CMAKE_CURRENT_LIST_FILE}")
    endif()
    add_subdirectory(${llm_child})
  endforeach()
endfunction()
