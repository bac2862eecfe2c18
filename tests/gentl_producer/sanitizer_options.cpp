// The producer answers a consumer's impossible buffer size with
// GC_ERR_OUT_OF_MEMORY. Under the sanitizers such an allocation must fail
// instead of ending the process, so that those answers are tested there too.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1";
}

extern "C" const char* __tsan_default_options()
{
    return "allocator_may_return_null=1";
}
