// Key input: pin set-up, the scan every sixth tick, auto-repeat, combinations and the
// mailbox between the tick and the foreground.
#include "ui/keys.hpp"

#include <utility>
#include <vector>

#include "board/board.hpp"
#include "fixture.hpp"
#include "hw/registers.hpp"

namespace {

using sim::Keys;
using Event = std::pair<unsigned, std::uint8_t>;  // (tick it was taken after, event)
using Events = std::vector<Event>;

class KeyInput : public BoardTest {
  protected:
    KeyInput() { keys_init(); }

    // n ticks; after each, the foreground takes the mailbox, as the main loop does.
    void run(unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            keys_tick();
            ++tick;
            if (std::uint8_t ev = keys_take_event()) events.emplace_back(tick, ev);
        }
    }
    // n ticks with nobody taking the mailbox.
    void run_untaken(unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            keys_tick();
            ++tick;
        }
    }

    unsigned tick = 0;  // scans fall on ticks 6, 12, 18, ...
    Events events;
};

using KeyPins = BoardTest;

TEST_F(KeyPins, PullUpInputsOnPB5ToPB7AndTheOtherPinsUntouched) {
    RCC_APB2ENR.set(RCC_APB2ENR_IOPBEN);
    GPIOB_CRL.write(0x1234'5678);
    GPIOB_ODR.write(0x0F1F);
    RCC_APB2ENR.clear(RCC_APB2ENR_IOPBEN);

    keys_init();
    EXPECT_TRUE(RCC_APB2ENR.read() & RCC_APB2ENR_IOPBEN);
    EXPECT_EQ(GPIOB_CRL.read(), 0x8884'5678u);
    EXPECT_EQ(GPIOB_ODR.read(), 0x0FFFu);
    for (unsigned pin = 5; pin <= 7; ++pin) {
        EXPECT_EQ(board.gpiob.mode(pin), sim::PinMode::InputPull) << "PB" << pin;
        EXPECT_TRUE(board.gpiob.level(pin)) << "PB" << pin << " released reads high";
    }
    board.keys.hold(Keys::NEXT);
    EXPECT_FALSE(board.gpiob.level(6));
    EXPECT_TRUE(board.gpiob.level(5));
    EXPECT_TRUE(board.gpiob.level(7));
}

TEST_F(KeyInput, EachKeyIsSeenAtTheNextScanAndPostedInTheSameTick) {
    const std::pair<unsigned, std::uint8_t> keys[] = {
        {Keys::OK, KEY_OK}, {Keys::NEXT, KEY_NEXT}, {Keys::CANCEL, KEY_CANCEL}};
    for (auto [key, code] : keys) {
        events.clear();
        board.keys.hold(key);
        run(10);  // 100 ms: one scan at least, no repeat
        board.keys.release();
        run(14);
        ASSERT_EQ(events.size(), 1u) << "key " << key;
        EXPECT_EQ(events[0].second, code);
        EXPECT_EQ(events[0].first % 6, 0u) << "posted at the scan tick";
    }
}

TEST_F(KeyInput, APressBetweenTwoScansIsNotSeen) {
    run(1);
    board.keys.hold(Keys::NEXT);
    run(4);  // ticks 2..5: 40 ms, no scan
    board.keys.release();
    run(20);
    EXPECT_TRUE(events.empty());
}

TEST_F(KeyInput, HeldForTwoSecondsRepeatsAfter15ScansEvery60ms) {
    board.keys.hold(Keys::NEXT);
    run(200);
    board.keys.release();
    run(60);
    // The first scan (tick 6) posts NEXT; 15 scans (ticks 12..96) only count down; from the
    // 16th scan after the event (tick 102, 960 ms later) every scan repeats, up to the
    // last scan while held (tick 198).
    Events expected{{6, KEY_NEXT}};
    for (unsigned t = 102; t <= 198; t += 6) expected.emplace_back(t, KEY_NEXT | KEY_REPEAT);
    EXPECT_EQ(events, expected);
}

TEST_F(KeyInput, Combinations) {
    // Both keys down between the same two scans: one event with both bits.
    board.keys.hold(Keys::OK | Keys::NEXT);
    run(12);
    board.keys.release();
    run(12);
    EXPECT_EQ(events, (Events{{6, 3}}));

    // OK first, NEXT one scan later: each combination once.
    events.clear();
    tick = 0;
    board.keys.hold(Keys::OK);
    run(6);
    board.keys.hold(Keys::NEXT);
    run(6);
    board.keys.release();
    run(12);
    EXPECT_EQ(events, (Events{{6, KEY_OK}, {12, KEY_OK | KEY_NEXT}}));
}

TEST_F(KeyInput, ReleasingOneOfTwoKeysIsANewCombinationWithAFreshRepeatDelay) {
    board.keys.hold(Keys::OK | Keys::CANCEL);
    run(6 * 20);  // past the repeat delay: 0x85 repeats from scan 17 (tick 102)
    board.keys.release(Keys::CANCEL);
    run(6 * 20);
    board.keys.release();
    run(12);
    Events expected{{6, KEY_OK | KEY_CANCEL}};
    for (unsigned t = 102; t <= 120; t += 6) expected.emplace_back(t, 0x85);
    expected.emplace_back(126, KEY_OK);  // at once, then 15 quiet scans (132..216)
    for (unsigned t = 222; t <= 240; t += 6) expected.emplace_back(t, KEY_OK | KEY_REPEAT);
    EXPECT_EQ(events, expected);
}

TEST_F(KeyInput, AScanWithoutKeysEndsThePress) {
    board.keys.hold(Keys::OK);
    run(6);
    board.keys.release();
    run(6);
    board.keys.hold(Keys::OK);
    run(6);
    board.keys.release();
    run(12);
    EXPECT_EQ(events, (Events{{6, KEY_OK}, {18, KEY_OK}}));
}

TEST_F(KeyInput, TheMailboxHoldsOneEventAndTakingEmptiesIt) {
    EXPECT_EQ(keys_take_event(), 0u);
    board.keys.hold(Keys::CANCEL);
    run_untaken(6);
    EXPECT_EQ(keys_take_event(), KEY_CANCEL);
    EXPECT_EQ(keys_take_event(), 0u);

    // Two posts without a take: the second replaces the first.
    board.keys.hold(Keys::OK);
    run_untaken(6);  // posts OK | CANCEL
    board.keys.release(Keys::CANCEL);
    run_untaken(6);  // posts OK
    EXPECT_EQ(keys_take_event(), KEY_OK);
    EXPECT_EQ(keys_take_event(), 0u);
}

TEST_F(KeyInput, AFailedPostKeepsTheEventForTheNextTick) {
    board.keys.hold(Keys::NEXT);
    run(5);
    core.fail_next_strex();  // the post in the scan tick loses its reservation
    run(1);
    EXPECT_TRUE(events.empty()) << "one attempt per tick, no retry in the interrupt";
    board.keys.release();
    board.keys.hold(Keys::OK);
    run(4);                   // ticks 8..11
    core.fail_next_strex(2);  // the next event fails twice: scan tick 12 and tick 13
    run_untaken(2);
    run(1);
    board.keys.release();
    run(12);
    EXPECT_EQ(events, (Events{{7, KEY_NEXT}, {14, KEY_OK}}));
}

TEST_F(KeyInput, ATakeWhoseStoreFailsTriesAgainAndStillReturnsTheEvent) {
    board.keys.hold(Keys::OK);
    run_untaken(6);
    core.fail_next_strex(3);
    EXPECT_EQ(keys_take_event(), KEY_OK);
    EXPECT_EQ(keys_take_event(), 0u);
}

TEST_F(KeyInput, OnTheTickInterruptAPressIsTakenOnce) {
    clock_init();
    systick_start(10000);
    board.keys.hold(Keys::NEXT);
    idle_ticks(10);
    board.keys.release();
    idle_ticks(20);
    EXPECT_EQ(keys_take_event(), KEY_NEXT);
    EXPECT_EQ(keys_take_event(), 0u);
}

}  // namespace
