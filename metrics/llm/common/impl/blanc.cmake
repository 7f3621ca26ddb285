# The BLANC metric module (libblanc.so). It finds the BlancHelp library and the BLANC-help
# metric module one directory up, by its own location, and links neither: it only needs the
# names in blanc_help/library.hpp.
llm_metrics_add_module(blanc DIR metrics/llm/common/impl
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/blanc_score.cpp
  LIBS llm_metrics::host)
target_include_directories(blanc PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../blanc_help/include
  $<TARGET_PROPERTY:llm_metrics_models,INTERFACE_INCLUDE_DIRECTORIES>)
