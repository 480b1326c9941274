# The management protocol's suites: a real protocol client over loopback against
# the server, the connection table, the server methods and the stores; host
# discovery inside a network namespace of the test's own.
pv_add_test(NAME rpc_server_test LABEL service TSAN
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RpcServerTest.cpp
  LIBS pv_service pv_protocol)
pv_add_test(NAME logs_store_test LABEL service
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/LogsTest.cpp
  LIBS pv_service pv_protocol)
pv_add_test(NAME devices_store_test LABEL service
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DevicesTest.cpp
  LIBS pv_service pv_protocol)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/DiscoveryTest.cpp)
  pv_add_test(NAME discovery_responder_test LABEL service
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/DiscoveryTest.cpp
    LIBS pv_service pv_testing)
endif()
pv_add_test(NAME rpc_service_wiring_test LABEL service
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RpcServiceWiringTest.cpp
  LIBS pv_service pv_protocol)
