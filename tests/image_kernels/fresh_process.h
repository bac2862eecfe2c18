#pragma once
// Runs the current test again, alone, in a new process of this program. A
// process-wide table or record is built on its first use; only in a process
// that has used nothing yet can several threads race to that first use.

namespace kernel_test {

// True in the process that run_in_fresh_process started: the test runs its
// body there.
bool in_fresh_process();

// Starts this program with a filter for the current test only and expects it
// to exit with 0 within 60 s.
void run_in_fresh_process();

} // namespace kernel_test
