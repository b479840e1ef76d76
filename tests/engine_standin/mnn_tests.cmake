if(TARGET vexa_standin_mnn AND TARGET vexa_mnn_model_schema)
  foreach(suite layers forged api)
    vexa_add_test(mnn_standin_${suite}_test SOURCES mnn_${suite}_test.cpp
      LIBS vexa_standin_mnn vexa_model_fixtures vexa_common)
  endforeach()
endif()
