if(TARGET vexa_standin_mnn AND TARGET vexa_mnn_model_schema)
  vexa_add_test(mnn_standin_layers_test SOURCES mnn_layers_test.cpp LIBS vexa_standin_mnn vexa_model_fixtures vexa_common)
  vexa_add_test(mnn_standin_forged_test SOURCES mnn_forged_test.cpp LIBS vexa_standin_mnn vexa_model_fixtures vexa_common)
endif()
