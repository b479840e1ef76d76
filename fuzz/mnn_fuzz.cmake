# MNN reader: a model buffer through interpreter, session and one run. A
# session may hold 2^28 floats of blobs, hence the larger memory limit.
#   cmake --build build-fuzz --target mnn_fuzz mnn_fuzz_seeds -j4
#   build-fuzz/fuzz/mnn_fuzz_seeds build-fuzz/fuzz/seeds
#   build-fuzz/fuzz/mnn_fuzz -max_total_time=300 -rss_limit_mb=4096 build-fuzz/fuzz/seeds/mnn
if(TARGET vexa_standin_mnn AND TARGET vexa_mnn_model_schema)
  add_executable(mnn_fuzz mnn_fuzz.cpp)
  target_link_libraries(mnn_fuzz PRIVATE vexa_standin_mnn vexa_model_fixtures)
  target_compile_options(mnn_fuzz PRIVATE ${VEXA_FUZZ_FLAGS})
  target_link_options(mnn_fuzz PRIVATE ${VEXA_FUZZ_FLAGS})
  add_executable(mnn_fuzz_seeds mnn_fuzz_seeds.cpp)
  target_link_libraries(mnn_fuzz_seeds PRIVATE vexa_standin_mnn vexa_model_fixtures)
endif()
