// Fields of the driver's packed records are read by value in the suites:
// gtest's comparison macros bind references, which a packed field cannot
// give safely.
#ifndef COS_PACKED_H
#define COS_PACKED_H

namespace costest {

template <typename T>
T V(T value) {
  return value;
}

}  // namespace costest

#endif
