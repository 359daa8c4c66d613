// The moderation's words as the store keeps them: what a master writes
// reads back the same, and whatever else the store holds is refused.
#include "cluster/words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using words::Kind;
using words::Word;

// Wraps texts as the array of strings the store would send, so the stream decoder can be tried
// without a connection.
resp::Reply Strings(const std::vector<std::string>& texts) {
  resp::Reply reply;
  reply.type = resp::Reply::kArray;
  for (const std::string& text : texts) {
    resp::Reply element;
    element.type = resp::Reply::kString;
    element.text = text;
    reply.elements.push_back(element);
  }
  return reply;
}

// The odd 123 milliseconds would be lost, and the round trip fail, if a time were kept in whole
// seconds.
constexpr int64_t MS = 1800000000123;

// The hash and the stream hold the same word in two layouts, and both must give back each of its
// six members.
TEST(Words, EachKindRoundTripsThroughTheHashAndTheStream) {
  // The samples include what a careless split would break: spaces inside a glob, an origin with a
  // space, and empty reasons at the very end of a value.
  for (const Word& word : {Word{Kind::kAddress, false, "10.1.*.*", MS, "eu-1", "spam wave"},
                           Word{Kind::kAddress, true, "10.1.2.3", MS, "eu 2", ""},
                           Word{Kind::kName, false, "Cheat * arena?", MS, "a", "tab-free reason"},
                           Word{Kind::kRemove, false, "192.0.2.7:27960", MS, "us-1", ""}}) {
    Word fromHash, fromStream;
    // The key carries the kind and the subject, the value the rest, so the decoder needs both to
    // rebuild the word.
    ASSERT_TRUE(words::DecodeHash(words::Key(word), words::HashValue(word), &fromHash)) << words::Key(word);
    resp::Reply fields = Strings(words::StreamFields(word));
    ASSERT_TRUE(words::IsWord(fields));
    ASSERT_TRUE(words::DecodeStream(fields, &fromStream)) << words::Key(word);
    for (const Word& read : {fromHash, fromStream}) {
      EXPECT_EQ(read.kind, word.kind);
      EXPECT_EQ(read.lifted, word.lifted);
      EXPECT_EQ(read.subject, word.subject);
      EXPECT_EQ(read.ms, word.ms);
      EXPECT_EQ(read.origin, word.origin);
      EXPECT_EQ(read.reason, word.reason);
    }
  }
  // A server's record is no word.
  EXPECT_FALSE(words::IsWord(Strings({"n", "a", "a", "10.1.1.1:1", "s", "1", "h", "1", "m", "x"})));
}

// Most cases pair a good value with a bad field or the reverse, so that one fault alone must be
// enough for refusal.
TEST(Words, AnythingOutOfShapeOrRangeIsRefused) {
  // Four parts between tabs: the verb, the time in milliseconds, the origin and the reason.
  const std::string good = "ban\t1800000000123\ta\treason";
  // Some literals below are split in two because a hex escape takes in each hex digit after it:
  // written together, \\x9b and 2J would be read as the one escape \\x9b2. The verb must also
  // agree with the kind in the field, so a removal under an address is refused although each half
  // is well formed.
  struct Case {
    const char* what;
    std::string field, value;
  } cases[] = {
      {"no kind", "10.1.1.1", good},
      {"an unknown kind", "port 10.1.1.1", good},
      {"a pattern not canonical", "address 010.1.1.1", good},
      {"a pattern of three parts", "address 10.1.1", good},
      {"a glob too long", "name " + std::string(64, 'x'), good},
      {"a glob with a control byte", "name x\x01y", good},
      {"an empty glob", "name ", good},
      {"a glob with a right-to-left override", "name *\xe2\x80\xae*", good},
      {"a glob with a C1 control",
       "name *\xc2\x9b"
       "2J*",
       good},
      {"a glob with a raw CSI byte",
       "name *\x9b"
       "2J*",
       good},
      {"a glob with a zero-width space",
       "name a\xe2\x80\x8b"
       "b",
       good},
      {"a removal without a port", "remove 10.1.1.1", "remove\t1800000000123\ta\t"},
      {"a removal called a ban", "remove 10.1.1.1:5", good},
      {"a ban called a removal", "address 10.1.1.1", "remove\t1800000000123\ta\t"},
      {"an unknown verb", "address 10.1.1.1", "forbid\t1800000000123\ta\t"},
      {"a time before 2000", "address 10.1.1.1", "ban\t5\ta\t"},
      {"a time past 2100", "address 10.1.1.1", "ban\t9999999999999\ta\t"},
      {"a signed time", "address 10.1.1.1", "ban\t-1800000000123\ta\t"},
      {"no origin", "address 10.1.1.1", "ban\t1800000000123\t\t"},
      {"an origin with a C1 control", "address 10.1.1.1",
       "ban\t1800000000123\tZ\xc2\x9b"
       "2J\t"},
      {"an origin with a right-to-left override", "address 10.1.1.1", "ban\t1800000000123\tZ\xe2\x80\xae\t"},
      {"an origin of Latin-1 bytes", "address 10.1.1.1", "ban\t1800000000123\tm\xe9tro\t"},
      {"an origin too long", "address 10.1.1.1", "ban\t1800000000123\t" + std::string(32, 'o') + "\t"},
      {"a reason too long", "address 10.1.1.1", "ban\t1800000000123\ta\t" + std::string(101, 'r')},
      {"a reason with an escape", "address 10.1.1.1", "ban\t1800000000123\ta\t\x1b[2J"},
      {"too few parts", "address 10.1.1.1", "ban\t1800000000123"},
  };
  for (const Case& c : cases) {
    Word word;
    EXPECT_FALSE(words::DecodeHash(c.field, c.value, &word)) << c.what;
  }
  Word word;
  EXPECT_FALSE(words::DecodeStream(Strings({"k", "address", "p", "10.1.1.1"}), &word)) << "fields missing";
  // The fields are complete this time, so the DEL byte in the origin is what must be refused.
  EXPECT_FALSE(words::DecodeStream(
      Strings({"k", "address", "p", "10.1.1.1", "w", "ban", "t", "1800000000123", "o", "a\x7f", "r", ""}), &word))
      << "an origin with a control byte";
}

// Another master's reason is shown here as plain ASCII, whatever bytes
// past 127 it carries; a glob in UTF-8 that shows as itself is kept.
TEST(Words, WhatIsReadIsShownAsPlainText) {
  struct Case {
    const char* what;
    std::string subject, reason, shown;
  } cases[] = {
      {"a C1 control and a bidi override", "name x",
       "reason \xc2\x9b"
       "31m \xe2\x80\xaeRTL \x9b"
       "0m",
       "reason ??31m ???RTL ?0m"},
      {"ordinary UTF-8", "name Caf\xc3\xa9 *", "caf\xc3\xa9 cheat", "caf?? cheat"},
      {"plain ASCII", "address 10.1.1.1", "spam wave", "spam wave"},
  };
  for (const Case& c : cases) {
    Word fromHash, fromStream;
    ASSERT_TRUE(words::DecodeHash(c.subject, "ban\t1800000000123\teu-1\t" + c.reason, &fromHash)) << c.what;
    Word word = fromHash;
    // The word read from the hash already has its reason made plain, so the raw one is put back;
    // otherwise the stream decoder would have nothing to convert.
    word.reason = c.reason;
    ASSERT_TRUE(words::DecodeStream(Strings(words::StreamFields(word)), &fromStream)) << c.what;
    EXPECT_EQ(fromHash.reason, c.shown) << c.what;
    EXPECT_EQ(fromStream.reason, c.shown) << c.what;
    // Only the first space parts the kind from the subject, so a glob keeps its own spaces, and
    // its UTF-8 bytes stay where a reason's become '?'.
    EXPECT_EQ(fromHash.subject, c.subject.substr(c.subject.find(' ') + 1)) << c.what;
  }
}

// Masters may receive the same words in different orders, so the choice between two must rest on
// the words alone: the time first, then the origin, then whether it lifts.
TEST(Words, OfTwoWordsOnOneSubjectEveryMasterKeepsTheSame) {
  Word ban{Kind::kAddress, false, "10.1.1.1", MS, "a", ""};
  Word later = ban;
  later.ms = MS + 1;
  Word otherOrigin = ban;
  otherOrigin.origin = "b";
  Word lifted = ban;
  lifted.lifted = true;
  struct Case {
    const char* what;
    // References to the words above, which outlive the table.
    const Word &first, &second;
  } cases[] = {{"the later", later, ban},
               {"at one time, the greater origin", otherOrigin, ban},
               {"at one time on one origin, the lifting", lifted, ban}};
  for (const Case& c : cases) {
    EXPECT_TRUE(words::Newer(c.first, c.second)) << c.what;
    // Asked both ways round, since an order that said yes to both would leave the outcome to
    // whichever word came last.
    EXPECT_FALSE(words::Newer(c.second, c.first)) << c.what;
  }
  // A word is not newer than itself, so the order is strict.
  EXPECT_FALSE(words::Newer(ban, ban));
}

}  // namespace
