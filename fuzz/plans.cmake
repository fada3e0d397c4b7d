# The fuzzer's plans, listed once: transfer_plan.cpp decodes inputs into plans and holds
# the seed plans, transfer_run.cpp runs a plan against the model; their headers are in
# UPCASE_PLANS_DIR. fuzz/ compiles them into the fuzzer, instrumented, and the plans
# into the seed encoder; tests/ compiles both into the table of seed plans with the
# build's own compiler. No tree builds both, so each compiles them with its own flags.
set(UPCASE_PLANS_DIR ${CMAKE_CURRENT_LIST_DIR})
set(UPCASE_PLAN_SOURCES ${UPCASE_PLANS_DIR}/transfer_plan.cpp)
set(UPCASE_PLAN_RUN_SOURCES ${UPCASE_PLANS_DIR}/transfer_run.cpp)
