/* The seed of the image fuzzer: a small image with the things the loader reads (two
   loadable segments, symbols of each kind, DWARF for a record with an array of records, a
   two-dimensional array, a pointer). Built with the ARM toolchain, never run. */
struct inner {
    unsigned char c;
    short s;
};
struct state {
    unsigned alarm_state;
    struct inner in[2];
    int* p;
};
volatile unsigned tick_count = 3;
struct state dev_state;
unsigned short pulse_ring[8];
static const unsigned table[4] = {1, 2, 3, 4};
int grid[2][3];
void reset_handler(void);
__attribute__((section(".isr_vector"))) const void* vectors[4] = {(void*)0x20001000, reset_handler};
void reset_handler(void) {
    for (;;) tick_count += table[tick_count & 3] + pulse_ring[1] + grid[1][2] + dev_state.in[1].s;
}
