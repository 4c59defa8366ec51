// Table-driven reads of the analog units: one channel, or channels 1 to n,
// each with the code it must give and the caller's words afterwards.
#ifndef QM_TESTS_ANALOG_CHANNEL_READS_H
#define QM_TESTS_ANALOG_CHANNEL_READS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qmtest {

struct ChannelRead {
    int32_t channel;  // the one-channel read of this channel; 0: the read of channels 1 to `count`
    int32_t count;
    int32_t code;
    std::vector<uint16_t> words;  // what the caller's words hold afterwards
};

using ReadOne = std::function<int32_t(int32_t channel, uint16_t *word)>;
using ReadMany = std::function<int32_t(int32_t count, uint16_t *words)>;

// Each read after `prepare`, into words filled with `fill`.
inline void CheckChannelReads(const std::vector<ChannelRead> &reads, uint16_t fill,
                              const std::function<void()> &prepare, const ReadOne &one, const ReadMany &many) {
    for (const auto &r : reads) {
        SCOPED_TRACE(r.channel ? "channel " + std::to_string(r.channel) : "channels 1 to " + std::to_string(r.count));
        prepare();
        std::vector<uint16_t> words(r.words.size(), fill);
        EXPECT_EQ(r.channel ? one(r.channel, words.data()) : many(r.count, words.data()), r.code);
        EXPECT_EQ(words, r.words);
    }
}

}  // namespace qmtest

#endif
