if(TARGET vexa_standin_ncnn)
  vexa_add_test(ncnn_standin_layers_test SOURCES ncnn_layers_test.cpp LIBS vexa_standin_ncnn vexa_model_fixtures vexa_common)
  vexa_add_test(ncnn_standin_files_test SOURCES ncnn_files_test.cpp LIBS vexa_standin_ncnn vexa_model_fixtures vexa_common)
  if(TARGET vexa_standin_mnn)
    vexa_add_test(ncnn_mnn_standin_same_test SOURCES ncnn_mnn_same_test.cpp
      LIBS vexa_standin_ncnn vexa_standin_mnn vexa_model_fixtures vexa_common)
  endif()
endif()
