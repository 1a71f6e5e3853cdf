# Writes PLANTED: a copy of SOURCE (src/tev-xpath.cpp) where the weight
# named WEIGHT (a named constant, "constexpr std::uint64_t kVisit = 8;") is
# 0, so that the work it stands for is charged nothing: what the CPU time
# backstop must still stop. The build stops when that constant is not there
# exactly once: a plant with nowhere to go would measure the real evaluator
# and call it planted.
#
#   cmake -DSOURCE=<tev-xpath.cpp> -DPLANTED=<copy> -DWEIGHT=<name> -P plant-weight.cmake
file(READ "${SOURCE}" text)
set(pattern "constexpr std::uint64_t ${WEIGHT} = [0-9]+")
string(REGEX MATCHALL "${pattern}" found "${text}")
list(LENGTH found count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${SOURCE} defines the weight ${WEIGHT} ${count} times, not once, as "
                      "'constexpr std::uint64_t ${WEIGHT} = N;': the plant has nowhere to go. "
                      "Name an existing weight in bench/CMakeLists.txt.")
endif()
string(REGEX REPLACE "${pattern}" "constexpr std::uint64_t ${WEIGHT} = 0" planted "${text}")
file(WRITE "${PLANTED}" "${planted}")
