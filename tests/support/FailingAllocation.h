#ifndef QSM_TESTS_SUPPORT_FAILINGALLOCATION_H
#define QSM_TESTS_SUPPORT_FAILINGALLOCATION_H

// Failure injection for the exception-safety tests. The test binary replaces
// the global operator new (FailingAllocation.cpp); while nothing is armed it
// only allocates. Armed with n, it lets n allocations through and makes the
// next one fail with std::bad_alloc (the nothrow forms return null), once;
// after that it is disarmed again.
//
// Memory from malloc (Hotelling records) and Eigen's own allocator is not
// affected.

namespace testing_support {

// Makes allocation number `n` from now (counting from 0) fail.
void failAllocationAfter(long n);
// Disarms; true when the armed failure was never reached.
bool disarmAllocationFailure();

}  // namespace testing_support

#endif  // QSM_TESTS_SUPPORT_FAILINGALLOCATION_H
