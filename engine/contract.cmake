# The engine's management contract: device authentication, topic access rules, publish
# limits, server properties and $SYS topics. Included by engine/CMakeLists.txt, which
# compiles LUMORA_ENGINE_CONTRACT_SOURCES into libmqttbroker itself (contract.cpp holds the
# strong definitions of make_policy and of the contract's entry points, which must not sit
# in a static archive). The unit tests build the same folders as static libraries.
set(LUMORA_ENGINE_CONTRACT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/contract.cpp
  ${CMAKE_CURRENT_LIST_DIR}/auth/password.cpp
  ${CMAKE_CURRENT_LIST_DIR}/auth/client_pattern.cpp
  ${CMAKE_CURRENT_LIST_DIR}/auth/credentials.cpp
  ${CMAKE_CURRENT_LIST_DIR}/acl/topic_acl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/limits/publish_limits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/limits/server_properties.cpp
  ${CMAKE_CURRENT_LIST_DIR}/systopics/systopics.cpp)
# The $SYS version topic carries the product's version text from the core's base library.
cmake_language(DEFER CALL target_link_libraries mqttbroker PRIVATE lumora_base)
