# ncnn reader: the .param text and the .bin weights, each fuzzed on its own.
#   cmake --build build-fuzz --target ncnn_param_fuzz ncnn_bin_fuzz ncnn_fuzz_seeds -j4
#   build-fuzz/fuzz/ncnn_fuzz_seeds build-fuzz/fuzz/seeds
#   build-fuzz/fuzz/ncnn_param_fuzz -max_total_time=300 -rss_limit_mb=2560 build-fuzz/fuzz/seeds/ncnn_param
#   build-fuzz/fuzz/ncnn_bin_fuzz -max_total_time=300 -rss_limit_mb=2560 build-fuzz/fuzz/seeds/ncnn_bin
if(TARGET vexa_standin_ncnn)
  foreach(target ncnn_param_fuzz ncnn_bin_fuzz)
    add_executable(${target} ${target}.cpp)
    target_link_libraries(${target} PRIVATE vexa_standin_ncnn vexa_model_fixtures)
    target_compile_options(${target} PRIVATE ${VEXA_FUZZ_FLAGS})
    target_link_options(${target} PRIVATE ${VEXA_FUZZ_FLAGS})
  endforeach()
  add_executable(ncnn_fuzz_seeds ncnn_fuzz_seeds.cpp)
  target_link_libraries(ncnn_fuzz_seeds PRIVATE vexa_standin_ncnn vexa_model_fixtures)
endif()
