// The wire writer on its own: the layouts that the frame reader, and the
// tests that damage frames piece by piece, take for granted.

#include "wire/wire.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

// The carriage return of the Content-Length line must land at part-header
// offsets 41 to 50, where the client looks for it, for lengths of 1 to 8
// digits.
TEST(MultipartFrame, ServerLayoutFitsEveryLengthItCanSend)
{
    for (std::size_t length : {1u, 9u, 10u, 99999u, 12345678u, 99999999u}) {
        SCOPED_TRACE(length);
        const wire_frame frame = multipart_frame(bytes(length, 0));
        std::size_t cr_at = frame.pieces[1].size();  // after the 41-byte block
        for (std::size_t i = 2; frame.pieces[i].size() == 1 && frame.pieces[i][0] != '\r'; i++)
            cr_at++;
        EXPECT_GE(cr_at, 41u);
        EXPECT_LE(cr_at, 50u);
    }
}

// Each piece goes in datagrams of at most limit bytes, never two pieces in
// one: the client's reads end where a datagram ends, and a damaged-datagram
// case names the datagram it drops by its place in this list.
TEST(Datagrams, CutEachPieceAtTheLimitAndNeverJoinTwo)
{
    const wire_frame frame = raw_frame(12 + 32, 5, 2, bytes(32, 7));  // pieces of 12 and 32 bytes
    struct cut_case {
        std::size_t limit;
        std::vector<std::size_t> sizes;
    };
    const cut_case cases[] = {
        {60000, {12, 32}},
        {32, {12, 32}},
        {12, {12, 12, 12, 8}},
        {10, {10, 2, 10, 10, 10, 2}},
    };
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.limit);
        const std::vector<bytes> cut = datagrams(frame, c.limit);
        std::vector<std::size_t> sizes;
        bytes rejoined;
        for (const bytes &d : cut) {
            sizes.push_back(d.size());
            rejoined.insert(rejoined.end(), d.begin(), d.end());
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(rejoined, frame.joined());
    }
}

}  // namespace
