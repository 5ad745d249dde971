// A fixed random device for the tests that compare tarnel's labels between runs, loaded
// with LD_PRELOAD: every draw of std::random_device gives 5489, so each chunk's generator
// starts from the same seed in every run, whichever thread grows it.
// The member std::random_device::_M_getval(), by its symbol name.
extern "C" __attribute__((visibility("default"))) unsigned int
_ZNSt13random_device9_M_getvalEv(void*) {
    return 5489u;
}
