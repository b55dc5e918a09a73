// The generated update-server messages and the frame helpers: descriptor shape, the exact
// bytes the server expects, and how answer bodies parse (defaults, unknown fields, damage).
#include "common/protocol/include/UpdateServerToZelmarLauncher.pb.h"
#include "common/protocol/include/ZelmarLauncherToUpdateServer.pb.h"
#include "common/protocol/update_server_framing.h"
#include "tests/support/test_support.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

namespace rq = ZelmarLauncherToUpdateServer;
namespace an = UpdateServerToZelmarLauncher;
using google::protobuf::FieldDescriptor;

// Writes bytes as upper-case pairs with blanks between them, so a failed comparison can be read
// byte by byte. The loop variable must be unsigned: a negative char would give a negative index
// into digits.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Taking int values lets the callers write 0xFF without a cast, and the string keeps zero bytes
// because each one is appended by itself.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// Any message leads to the description of its whole file. The serialised size serves as a cheap
// fingerprint: a field added, or a name that grows or shrinks, normally changes it.
size_t serialisedFileSize(const google::protobuf::Descriptor* any) {
    google::protobuf::FileDescriptorProto proto;
    any->file()->CopyTo(&proto);
    return proto.ByteSizeLong();
}

TEST(usclient_protocol, DescriptorFilesHaveTheirNamesAndSizes) {
    const auto* req = rq::CompanyInfoReq::descriptor()->file();
    EXPECT_EQ(req->name(), "ZelmarLauncherToUpdateServer.proto");
    EXPECT_EQ(req->package(), "ZelmarLauncherToUpdateServer");
    EXPECT_EQ(serialisedFileSize(rq::CompanyInfoReq::descriptor()), 505u);

    const auto* ack = an::CompanyInfoAck::descriptor()->file();
    EXPECT_EQ(ack->name(), "UpdateServerToZelmarLauncher.proto");
    EXPECT_EQ(ack->package(), "UpdateServerToZelmarLauncher");
    EXPECT_EQ(serialisedFileSize(an::CompanyInfoAck::descriptor()), 1691u);

    // proto2: zero and empty fields that were set stay on the wire.
    EXPECT_EQ(req->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(ack->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
}

TEST(usclient_protocol, MessagesStandInFileOrderAndMatchTheirFrameTypes) {
    const std::array<const char*, 10> requests = {
        "CompanyInfoReq", "GameInfo_LaunchReq", "GameInfo_UpdateReq", "GameInfo_ExeEnableReq",
        "GameInfo_LanguageReq", "GameInfo_LevelUpdateReq", "ServiceInfo_GameListReq",
        "ServiceInfo_DisplayReq", "VersionInfo_ReleaseReq", "VersionInfo_ForwardReq"};
    const std::array<const char*, 10> answers = {
        "CompanyInfoAck", "GameInfo_LaunchAck", "GameInfo_UpdateAck", "GameInfo_ExeEnableAck",
        "GameInfo_LanguageAck", "GameInfo_LevelUpdateAck", "ServiceInfo_GameListAck",
        "ServiceInfo_DisplayAck", "VersionInfo_ReleaseAck", "VersionInfo_ForwardAck"};
    const auto* reqFile = rq::CompanyInfoReq::descriptor()->file();
    const auto* ackFile = an::CompanyInfoAck::descriptor()->file();
    // The counts are asserted before the loop because message_type must not be called with an
    // index past the end.
    ASSERT_EQ(reqFile->message_type_count(), 10);
    ASSERT_EQ(ackFile->message_type_count(), 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(reqFile->message_type(i)->name(), requests[i]);
        EXPECT_EQ(ackFile->message_type(i)->name(), answers[i]);
    }
    // The frame type of each request names its answer: same stem, Req vs Ack.
    for (int type = 0; type < qv::kUpdateServerTypeCount; ++type) {
        auto req = qv::NewUpdateServerRequest(type);
        auto ack = qv::NewUpdateServerAnswer(type);
        ASSERT_TRUE(req && ack) << type;
        std::string stem = req->GetDescriptor()->name();
        // The last three letters are cut off, so "CompanyInfoReq" becomes "CompanyInfo" and the
        // answer must be "CompanyInfoAck".
        stem.resize(stem.size() - 3);
        EXPECT_EQ(ack->GetDescriptor()->name(), stem + "Ack") << "type " << type;
    }
    // One past the last type and a negative type both give null, so a caller has to check the
    // result before using it.
    EXPECT_EQ(qv::NewUpdateServerRequest(10), nullptr);
    EXPECT_EQ(qv::NewUpdateServerAnswer(-1), nullptr);
    // The loop above uses plain numbers; these two checks tie named type constants to the messages
    // they are meant for.
    EXPECT_EQ(rq::ServiceInfo_DisplayReq().GetDescriptor()->name(),
              qv::NewUpdateServerRequest(qv::kServiceInfoDisplayType)->GetDescriptor()->name());
    EXPECT_EQ(an::VersionInfo_ForwardAck().GetDescriptor()->name(),
              qv::NewUpdateServerAnswer(qv::kVersionInfoForwardType)->GetDescriptor()->name());
}

TEST(usclient_protocol, OnlyTheGameListIdsAreRepeatedAndEveryFieldIsUint32OrString) {
    for (const auto* file : {rq::CompanyInfoReq::descriptor()->file(),
                             an::CompanyInfoAck::descriptor()->file()}) {
        for (int m = 0; m < file->message_type_count(); ++m) {
            const auto* msg = file->message_type(m);
            for (int f = 0; f < msg->field_count(); ++f) {
                const auto* field = msg->field(f);
                // The list of game ids is the single exception; the other fields in both files
                // must be optional.
                const bool repeated = msg->full_name() ==
                                          "UpdateServerToZelmarLauncher.ServiceInfo_GameListAck" &&
                                      field->name() == "mGameId";
                EXPECT_EQ(field->label(), repeated ? FieldDescriptor::LABEL_REPEATED
                                                   : FieldDescriptor::LABEL_OPTIONAL)
                    << field->full_name();
                EXPECT_TRUE(field->type() == FieldDescriptor::TYPE_UINT32 ||
                            field->type() == FieldDescriptor::TYPE_STRING)
                    << field->full_name();
                // Field numbers run from 1 without gaps in the order of declaration. The number is
                // what identifies a field on the wire, so inserting or renumbering one would break
                // the exchange with the server.
                EXPECT_EQ(field->number(), f + 1) << field->full_name();
                // Without a declared default, an absent field reads as 0 or as an empty string.
                EXPECT_FALSE(field->has_default_value()) << field->full_name();
            }
        }
    }
}

TEST(usclient_protocol, RequestBodiesCarryEveryFieldEvenWhenZeroOrEmpty) {
    rq::ServiceInfo_DisplayReq display;
    display.set_mgameid("abc");
    display.set_mcompanyid(1);
    rq::GameInfo_LaunchReq emptyLaunch;
    // Setting a field, even to an empty string, marks it as present, so it is written as a key and
    // a length of 0.
    emptyLaunch.set_mgameid("");
    rq::CompanyInfoReq zeroCompany;
    zeroCompany.set_mcompanyid(0);
    rq::CompanyInfoReq maxCompany;
    // The largest 32-bit value needs five varint bytes: four carry 7 bits each, and the last
    // carries the remaining 4 as 0x0F.
    maxCompany.set_mcompanyid(4294967295u);
    rq::GameInfo_UpdateReq accent;
    accent.set_mgameid("\xC3\xA9");
    rq::VersionInfo_ReleaseReq longId;
    // 128 is the first length that no longer fits into one varint byte, so it is written as 80 01.
    longId.set_mgameid(std::string(128, 'g'));

    struct Case {
        const char* what;
        // The case only refers to its message, so the messages above must outlive the array.
        const google::protobuf::MessageLite& message;
        std::string body;
    };
    // A key byte is the field number times 8 plus the wire type. 0A is field 1 with a length,
    // followed by 03 and "abc"; 10 is field 2 as a varint, followed by 01.
    const std::array<Case, 6> cases = {{
        {"display abc/1", display, bytes({0x0A, 0x03, 0x61, 0x62, 0x63, 0x10, 0x01})},
        {"empty game id", emptyLaunch, bytes({0x0A, 0x00})},
        {"company 0", zeroCompany, bytes({0x08, 0x00})},
        {"company max", maxCompany, bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
        {"UTF-8 id counts bytes", accent, bytes({0x0A, 0x02, 0xC3, 0xA9})},
        {"128-byte id", longId, bytes({0x0A, 0x80, 0x01}) + std::string(128, 'g')},
    }};
    for (const auto& c : cases) {
        EXPECT_EQ(c.message.ByteSizeLong(), c.body.size()) << c.what;
        EXPECT_EQ(hex(c.message.SerializeAsString()), hex(c.body)) << c.what;
    }
}

TEST(usclient_protocol, RequestFrameHasLengthTypeAndBody) {
    rq::GameInfo_LaunchReq launch;
    launch.set_mgameid("ab");
    std::string frame;
    ASSERT_TRUE(qv::EncodeRequestFrame(qv::kGameInfoLaunchType, launch, frame));
    // The first two bytes are the length, low byte first, and count the 4-byte header as well: 4 +
    // 4 = 8. The next two are the type, 2, and the rest is the body.
    EXPECT_EQ(hex(frame), "08 00 02 00 0A 02 61 62");

    qv::RequestFrameHeader header;
    ASSERT_TRUE(qv::ReadRequestHeader(reinterpret_cast<const uint8_t*>(frame.data()),
                                      frame.size(), header));
    EXPECT_EQ(header.length, 8);
    EXPECT_EQ(header.type, 2);
    // Three bytes cannot hold the four-byte header, so nothing can be read from them.
    EXPECT_FALSE(qv::ReadRequestHeader(reinterpret_cast<const uint8_t*>(frame.data()), 3, header));
}

TEST(usclient_protocol, RequestFrameRefusesBodiesPastTheSixteenBitLength) {
    // Key byte plus a 3-byte length varint: a game id of n bytes gives a body of n + 4.
    rq::GameInfo_LaunchReq fits;
    // The body limit is 65535 less the 4 header bytes, or 65531, so the id has 65527 characters. A
    // length of that size takes three varint bytes, as the sum above assumes.
    fits.set_mgameid(std::string(qv::kMaxRequestBodySize - 4, 'x'));
    ASSERT_EQ(fits.ByteSizeLong(), qv::kMaxRequestBodySize);
    // The old text shows two things: a successful call replaces the contents of the string, and a
    // refused one leaves them alone.
    std::string frame = "untouched";
    ASSERT_TRUE(qv::EncodeRequestFrame(qv::kGameInfoLaunchType, fits, frame));
    EXPECT_EQ(frame.size(), 65535u);
    EXPECT_EQ(qv::ReadFrameLength(reinterpret_cast<const uint8_t*>(frame.data())), 65535);

    rq::GameInfo_LaunchReq tooLong;
    // One character more makes the frame 65536 bytes long, which a 16-bit length can no longer
    // express.
    tooLong.set_mgameid(std::string(qv::kMaxRequestBodySize - 3, 'x'));
    frame = "untouched";
    EXPECT_FALSE(qv::EncodeRequestFrame(qv::kGameInfoLaunchType, tooLong, frame));
    EXPECT_EQ(frame, "untouched");
}

TEST(usclient_protocol, AnswerHeaderNeedsEightBytesAndKeepsTheSignOfTheResult) {
    std::string frame;
    ASSERT_TRUE(qv::EncodeAnswerFrame(7, -2, "xy", frame));
    // The length 10 covers the 8-byte header and the 2 body bytes. The result code takes four
    // bytes, low byte first, so -2 is FE FF FF FF.
    EXPECT_EQ(hex(frame), "0A 00 07 00 FE FF FF FF 78 79");
    qv::AnswerFrameHeader header;
    const auto* p = reinterpret_cast<const uint8_t*>(frame.data());
    ASSERT_TRUE(qv::ReadAnswerHeader(p, frame.size(), header));
    EXPECT_EQ(header.length, 10);
    EXPECT_EQ(header.type, 7);
    EXPECT_EQ(header.resultCode, -2);

    // The buffer really holds ten bytes here, so the refusal must follow from the size passed in.
    for (size_t shortSize = 0; shortSize < 8; ++shortSize)
        EXPECT_FALSE(qv::ReadAnswerHeader(p, shortSize, header)) << shortSize;
    // A length field below the header size is no answer either, whatever follows it.
    const std::string lying = bytes({0x05, 0x00, 0x02, 0x00, 0, 0, 0, 0});
    EXPECT_FALSE(qv::ReadAnswerHeader(reinterpret_cast<const uint8_t*>(lying.data()),
                                      lying.size(), header));
    // One byte over the largest answer body is refused rather than cut.
    EXPECT_FALSE(qv::EncodeAnswerFrame(2, 0, std::string(qv::kMaxAnswerBodySize + 1, 'b'), frame));
}

TEST(usclient_protocol, KindNamesRoundTrip) {
    for (int type = 0; type < qv::kUpdateServerTypeCount; ++type)
        EXPECT_EQ(qv::UpdateServerKindFromName(qv::UpdateServerKindName(type)), type);
    EXPECT_EQ(qv::UpdateServerKindFromName("launch"), qv::kGameInfoLaunchType);
    // Names are matched with regard to case, and one that is not known gives -1, which is no valid
    // type.
    EXPECT_EQ(qv::UpdateServerKindFromName("Launch"), -1);
    EXPECT_EQ(qv::UpdateServerKindName(10), nullptr);
}

TEST(usclient_protocol, AnswerBodiesParseToDefaultsSkipUnknownsAndFailWhenDamaged) {
    struct Case {
        const char* what;
        std::string body;
        bool parses;
        uint32_t exeEnableFlag;
    };
    // 10 01 is field 2 with the varint 1. 38 05 and 42 01 7A are fields 7 and 8, which this
    // message does not have, so they are skipped. 12 is field 2 with the wrong wire type; it is
    // treated as unknown and the flag stays 0. In 10 80 the top bit announces another byte that
    // never comes, and 0A 05 61 promises five bytes but brings one.
    const std::array<Case, 7> cases = {{
        {"empty body", "", true, 0},
        {"flag 1", bytes({0x10, 0x01}), true, 1},
        {"only unknown fields", bytes({0x38, 0x05, 0x42, 0x01, 0x7A}), true, 0},
        {"flag sent length-delimited", bytes({0x12, 0x01, 0x01}), true, 0},
        {"ends inside a varint", bytes({0x10, 0x80}), false, 0},
        {"length runs past the end", bytes({0x0A, 0x05, 0x61}), false, 0},
        {"key without value", bytes({0x10}), false, 0},
    }};
    for (const auto& c : cases) {
        an::GameInfo_ExeEnableAck ack;
        ack.set_mexeenableflag(77);  // parsing clears first
        EXPECT_EQ(ack.ParseFromArray(c.body.data(), static_cast<int>(c.body.size())), c.parses)
            << c.what;
        // The fields are compared only after a successful parse, since a failed one may leave the
        // message partly filled.
        if (c.parses) {
            EXPECT_EQ(ack.mexeenableflag(), c.exeEnableFlag) << c.what;
            EXPECT_EQ(ack.mgameid(), "") << c.what;
        }
    }
}

TEST(usclient_protocol, GameListEntriesKeepWireOrderWhateverTheCountSays) {
    an::ServiceInfo_GameListAck sent;
    sent.set_mcompanyid(9);
    // The count says 5 although three ids follow. Parsing does not compare the two, so a reader
    // has to go by mgameid_size and not by mcount.
    sent.set_mcount(5);
    for (const char* id : {"g3", "g1", "g2"}) sent.add_mgameid(id);
    const std::string body = sent.SerializeAsString();

    an::ServiceInfo_GameListAck got;
    ASSERT_TRUE(got.ParseFromString(body));
    EXPECT_EQ(got.mcount(), 5u);
    ASSERT_EQ(got.mgameid_size(), 3);
    EXPECT_EQ(got.mgameid(0), "g3");
    EXPECT_EQ(got.mgameid(1), "g1");
    EXPECT_EQ(got.mgameid(2), "g2");
}

TEST(usclient_protocol, InvalidUtf8ParsesUnchecked) {
    an::VersionInfo_ReleaseAck sent;
    sent.set_mglobalversion(2147483648u);
    // FF and FE never occur in valid UTF-8. Parsing keeps them as they are, so code that needs
    // valid text has to check it after parsing.
    sent.set_mfileinfohashvalue("\xFF\xFE");
    an::VersionInfo_ReleaseAck got;
    ASSERT_TRUE(got.ParseFromString(sent.SerializeAsString()));
    EXPECT_EQ(got.mfileinfohashvalue(), "\xFF\xFE");
    // 2147483648 is 2^31, so the same 32 bits read as a signed number are the smallest int32_t.
    EXPECT_EQ(static_cast<int32_t>(got.mglobalversion()), INT32_MIN);
}

TEST(usclient_protocol, ProtocDecodesOurRequestBodies) {
    if (!qvtest::haveProgram("protoc")) GTEST_SKIP() << "protoc not installed";
    rq::ServiceInfo_DisplayReq display;
    display.set_mgameid("abc");
    display.set_mcompanyid(1);
    // protoc reads the .proto file itself and gets the body on its standard input, so this checks
    // the bytes without using the generated classes to decode them.
    auto r = qvtest::runCommand({"protoc", std::string("--proto_path=") + QV_PROTO_DIR,
                                 "--decode=ZelmarLauncherToUpdateServer.ServiceInfo_DisplayReq",
                                 "ZelmarLauncherToUpdateServer.proto"},
                                display.SerializeAsString());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "mGameId: \"abc\"\nmCompanyId: 1\n");
}

}  // namespace
