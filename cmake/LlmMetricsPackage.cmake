include(CMakePackageConfigHelpers)
set(LLM_METRICS_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/llm_metrics")
install(EXPORT llm_metrics_targets NAMESPACE llm_metrics:: DESTINATION ${LLM_METRICS_CMAKE_DIR})
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/llm_metricsConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/llm_metricsConfig.cmake" INSTALL_DESTINATION ${LLM_METRICS_CMAKE_DIR})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/llm_metricsConfigVersion.cmake"
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/llm_metricsConfig.cmake"
  "${PROJECT_BINARY_DIR}/llm_metricsConfigVersion.cmake" DESTINATION ${LLM_METRICS_CMAKE_DIR})
