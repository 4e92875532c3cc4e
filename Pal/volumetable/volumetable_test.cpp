#include "Pal/volumetable/volumetable.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Pal/textcodec/textcodec.h"
#include "tests/support/test_support.h"

namespace {

using pal::volumetable::Table;
using pal::volumetable::Volume;

// A reader and writer of the table written from the format alone: "read"
// prints one line per volume (guid, device, mount paths joined by '*', file
// system, type, media, disks, failures, other fields, all with their
// defaults) and one "skip <line> <text>" per other line that is not a
// comment; "write" prints a table.
constexpr char kPeer[] = R"PY(
import sys
DEFAULTS = {'device': '0', 'fs': '', 'type': '3', 'media': '1', 'disks': '', 'fail': ''}
def read(path):
    out = []
    with open(path, 'rb') as f:
        lines = f.read().decode('utf-8').split('\n')
    if lines and lines[-1] == '':
        lines.pop()
    for number, line in enumerate(lines, 1):
        line = line[:-1] if line.endswith('\r') else line
        if line == '' or line.startswith('#'):
            continue
        fields = line.split('|')
        if not fields[0].startswith('volume='):
            out.append('skip %d %s' % (number, line))
            continue
        values = dict(DEFAULTS)
        mounts, other = [], []
        for field in fields:
            key, _, value = field.partition('=')
            if key == 'mount':
                mounts.append(value)
            elif key in DEFAULTS or key == 'volume':
                values[key] = value
            else:
                other.append(field)
        out.append(';'.join([values['volume'].lower(), values['device'], '*'.join(mounts), values['fs'],
                             values['type'], values['media'], values['disks'], values['fail'], '+'.join(other)]))
    print('\n'.join(out))
def write():
    sys.stdout.buffer.write('\n'.join([
        '# written by the peer',
        'volume={AAAAAAAA-0000-4000-8000-000000000001}|mount=C:\\|fs=NTFS|device=1|disks=0',
        '',
        'volume={aaaaaaaa-0000-4000-8000-000000000002}|type=5|media=0|mount=F:\\',
        'volume={aaaaaaaa-0000-4000-8000-000000000003}|mount=E:\\|mount=C:\\Mounts\\D\u00e4ta\\|fs=ReFS|disks=1,2,1|fail=freespace:21|label=Data',
        'volume={aaaaaaaa-0000-4000-8000-000000000004}|type=9',
        'C|{aaaaaaaa-0000-4000-8000-000000000005}',
    ]).encode('utf-8') + b'\n')
if sys.argv[1] == 'read':
    read(sys.argv[2])
else:
    write()
)PY";

class VolumeTable : public ::testing::Test {
protected:
    std::string Peer(const std::string& args) {
        const std::string path = root_.Path() + "/volume_peer.py";
        std::ofstream(path) << kPeer;
        std::string out = korvo::test::RunTool("python3 " + path + " " + args);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    static std::string Text(const std::string& path) { return korvo::test::ReadText(path); }

    korvo::test::ScopedHostRoot root_;
};

Volume Sample(const char16_t* guid, std::vector<std::u16string> mounts) {
    Volume v;
    v.guid = guid;
    v.mountPaths = std::move(mounts);
    v.fileSystem = u"NTFS";
    return v;
}

TEST_F(VolumeTable, AReaderOfTheFormatReadsWhatTheTableWrites) {
    Volume cd = Sample(u"{0A000000-0000-4000-8000-00000000000F}", {u"F:\\"});
    cd.fileSystem.clear();
    cd.driveType = 5;
    cd.media = false;
    Volume data = Sample(u"{0a000000-0000-4000-8000-00000000000e}", {u"E:\\", u"C:\\Mounts\\D\u00e4ta files\\"});
    data.device = 7;
    data.disks = {2, 3, 2};
    data.failures = {{"freespace", 21}, {"pathnames", 5}};
    data.otherFields = {"label=Data=1"};
    const std::string error = pal::volumetable::Update([&](Table& table) {
        EXPECT_EQ(table.Put(Sample(u"{0a000000-0000-4000-8000-00000000000c}", {u"C:\\"})), "");
        EXPECT_EQ(table.Put(cd), "");
        EXPECT_EQ(table.Put(data), "");
        EXPECT_EQ(table.Put(Sample(u"{0a000000-0000-4000-8000-000000000000}", {})), "");
    });
    ASSERT_EQ(error, "");
    EXPECT_EQ(Peer("read " + pal::hostroot::VolumeTable()),
              "{0a000000-0000-4000-8000-00000000000c};0;C:\\;NTFS;3;1;;;\n"
              "{0a000000-0000-4000-8000-00000000000f};0;F:\\;;5;0;;;\n"
              "{0a000000-0000-4000-8000-00000000000e};7;E:\\*C:\\Mounts\\D\xC3\xA4ta files\\;NTFS;3;1;2,3,2;"
              "freespace:21,pathnames:5;label=Data=1\n"
              "{0a000000-0000-4000-8000-000000000000};0;;NTFS;3;1;;;");
    EXPECT_FALSE(std::filesystem::exists(pal::hostroot::VolumeTable() + ".new")) << "the new file was renamed";
}

TEST_F(VolumeTable, ATableTheFormatsWriterMadeReadsBackAndKeepsEveryLine) {
    const std::string written = Peer("write");
    std::ofstream(pal::hostroot::VolumeTable(), std::ios::binary) << written << "\n";
    const Table table = pal::volumetable::Read();
    const std::vector<Volume> volumes = table.Volumes();
    ASSERT_EQ(volumes.size(), 3u);
    EXPECT_EQ(volumes[0].guid, u"{aaaaaaaa-0000-4000-8000-000000000001}") << "lower case";
    EXPECT_EQ(volumes[0].Name(), u"\\\\?\\Volume{aaaaaaaa-0000-4000-8000-000000000001}\\");
    EXPECT_EQ(volumes[0].device, 1u);
    EXPECT_EQ(volumes[0].disks, std::vector<std::uint32_t>{0});
    EXPECT_EQ(volumes[1].driveType, 5u);
    EXPECT_FALSE(volumes[1].media);
    EXPECT_EQ(volumes[1].fileSystem, u"");
    EXPECT_EQ(volumes[2].mountPaths, (std::vector<std::u16string>{u"E:\\", u"C:\\Mounts\\D\u00e4ta\\"}));
    EXPECT_EQ(volumes[2].disks, (std::vector<std::uint32_t>{1, 2, 1})) << "repeats kept";
    EXPECT_EQ(volumes[2].FailureOf("freespace"), 21u);
    EXPECT_EQ(volumes[2].FailureOf("information"), std::nullopt);
    EXPECT_EQ(volumes[2].otherFields, std::vector<std::string>{"label=Data"});

    const auto problems = table.Problems();
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0].line, 6u);
    EXPECT_EQ(problems[0].reason, "bad drive type '9' (0 to 6)");
    EXPECT_EQ(problems[1].line, 7u);
    EXPECT_EQ(problems[1].reason, "not a volume line (it starts with no volume=)");

    // A change keeps the comment, the blank line and the lines that are no volumes.
    ASSERT_EQ(
        pal::volumetable::Update([](Table& t) { EXPECT_TRUE(t.Remove(u"{AAAAAAAA-0000-4000-8000-000000000002}")); }),
        "");
    const std::string after = Text(pal::hostroot::VolumeTable());
    EXPECT_NE(after.find("# written by the peer\n"), std::string::npos) << after;
    EXPECT_NE(after.find("\n\n"), std::string::npos) << after;
    EXPECT_NE(after.find("volume={aaaaaaaa-0000-4000-8000-000000000004}|type=9\n"), std::string::npos) << after;
    EXPECT_NE(after.find("C|{aaaaaaaa-0000-4000-8000-000000000005}\n"), std::string::npos) << after;
    EXPECT_EQ(after.find("000000000002"), std::string::npos) << after;
    EXPECT_EQ(Peer("read " + pal::hostroot::VolumeTable()),
              "{aaaaaaaa-0000-4000-8000-000000000001};1;C:\\;NTFS;3;1;0;;\n"
              "{aaaaaaaa-0000-4000-8000-000000000003};0;E:\\*C:\\Mounts\\D\xC3\xA4ta\\;ReFS;3;1;1,2,1;freespace:21;"
              "label=Data\n"
              "{aaaaaaaa-0000-4000-8000-000000000004};0;;;9;1;;;\n"
              "skip 6 C|{aaaaaaaa-0000-4000-8000-000000000005}")
        << "one line fewer";
}

TEST_F(VolumeTable, EveryReadSeesTheTableAsItIsNowHoweverItWasWritten) {
    // Rewritten in place at once, with as many bytes: the same file, its size
    // and, most likely, its time stamp too.
    const std::string path = pal::hostroot::VolumeTable();
    for (const char digit : {'1', '2', '3'}) {
        std::string line = "volume={aaaaaaaa-0000-4000-8000-00000000000";
        line += digit;
        line += "}|device=7\n";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << line;
        const auto volumes = pal::volumetable::ReadShared()->Volumes();
        ASSERT_EQ(volumes.size(), 1u);
        EXPECT_EQ(volumes[0].guid.back() == u'}' ? volumes[0].guid[volumes[0].guid.size() - 2] : 0, char16_t(digit));
        EXPECT_EQ(pal::volumetable::Read().Volumes().at(0).guid, volumes[0].guid);
    }
    // A table read before a writer's change keeps what it held.
    const auto before = pal::volumetable::ReadShared();
    ASSERT_EQ(
        pal::volumetable::Update([](Table& t) { EXPECT_TRUE(t.Remove(u"{aaaaaaaa-0000-4000-8000-000000000003}")); }),
        "");
    EXPECT_EQ(before->Volumes().size(), 1u);
    EXPECT_TRUE(pal::volumetable::ReadShared()->Volumes().empty());
}

TEST_F(VolumeTable, ALineThatBreaksTheRulesIsNoVolumeAndSaysWhy) {
    const std::string head = "volume={bbbbbbbb-0000-4000-8000-000000000001}|device=1|mount=C:\\\n";
    const struct {
        std::string line;
        std::string reason;
    } cases[] = {
        {"volume={bbbbbbbb-0000-4000-8000-00000000000}", "bad volume GUID '{bbbbbbbb-0000-4000-8000-00000000000}'"},
        {"volume=bbbbbbbb-0000-4000-8000-000000000002", "bad volume GUID 'bbbbbbbb-0000-4000-8000-000000000002'"},
        {"volume={bbbbbbbb-0000-4000-8000-000000000002}|device=0", "bad device number '0' (1 or more)"},
        {"volume={bbbbbbbb-0000-4000-8000-000000000002}|device=4294967296", "bad device number '4294967296'"},
        {"volume={bbbbbbbb-0000-4000-8000-000000000002}|type=7", "bad drive type '7' (0 to 6)"},
        {"volume={bbbbbbbb-0000-4000-8000-000000000002}|type=-1", "bad drive type '-1' (0 to 6)"},
        {"volume={bbbbbbbb-0000-4000-8000-000000000002}|media=yes", "bad media flag 'yes' (0 or 1)"},
        {"volume={bbbbbbbb-0000-4000-8000-000000000002}|disks=1,,2", "bad disk number ''"},
        {"volume={bbbbbbbb-0000-4000-8000-000000000002}|fail=freespace", "bad failure 'freespace' (call:error)"},
        {"volume={bbbbbbbb-0000-4000-8000-000000000002}|fail=Free:5", "bad failure 'Free:5' (call:error)"},
        {"volume={bbbbbbbb-0000-4000-8000-000000000002}|mount=E:", "bad mount path 'E:' (X:\\ or X:\\folder\\)"},
        {"volume={bbbbbbbb-0000-4000-8000-000000000002}|mount=E:\\a", "bad mount path 'E:\\a'"},
        {"volume={bbbbbbbb-0000-4000-8000-000000000002}|mount=E:\\a\\\\b\\", "bad mount path 'E:\\a\\\\b\\'"},
        {"volume={bbbbbbbb-0000-4000-8000-000000000002}|mount=E:\\..\\", "bad mount path 'E:\\..\\'"},
        {"volume={bbbbbbbb-0000-4000-8000-000000000002}|mount=E:\\a*\\", "bad mount path 'E:\\a*\\'"},
        {"volume={bbbbbbbb-0000-4000-8000-000000000002}|mount=1:\\", "bad mount path '1:\\'"},
        {"volume={bbbbbbbb-0000-4000-8000-000000000002}|mount=\\\\srv\\share\\", "bad mount path"},
        {"volume={bbbbbbbb-0000-4000-8000-000000000002}|mount=E:\\|mount=e:\\", "mount path 'e:\\' given twice"},
        {"volume={bbbbbbbb-0000-4000-8000-000000000002}|fs=NTFS|fs=ReFS", "key 'fs' given twice"},
        {"volume={bbbbbbbb-0000-4000-8000-000000000002}|volume={bbbbbbbb-0000-4000-8000-000000000003}",
         "key 'volume' given twice"},
        {"volume={bbbbbbbb-0000-4000-8000-000000000002}|label", "field 'label' is no key=value"},
        {"volume={bbbbbbbb-0000-4000-8000-000000000002}|=x", "field '=x' is no key=value"},
        {"volume={bbbbbbbb-0000-4000-8000-000000000002}|fs=\xFF", "the value of 'fs' is no UTF-8 text"},
        {"volume={BBBBBBBB-0000-4000-8000-000000000001}", "volume {bbbbbbbb-0000-4000-8000-000000000001} is already"},
        {"volume={bbbbbbbb-0000-4000-8000-000000000002}|device=1", "device HarddiskVolume1 is already volume"},
        {"volume={bbbbbbbb-0000-4000-8000-000000000002}|mount=c:\\", "mount path 'c:\\' is already volume"},
        {"Volume={bbbbbbbb-0000-4000-8000-000000000002}", "not a volume line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const Table table = Table::Parse(head + c.line + "\r\n# end\n");
        EXPECT_EQ(table.Volumes().size(), 1u);
        const auto problems = table.Problems();
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].line, 2u);
        EXPECT_EQ(problems[0].reason.rfind(c.reason, 0), 0u) << problems[0].reason;
        EXPECT_EQ(table.Format(), head + c.line + "\r\n# end\n") << "the line is kept as written";
    }
}

TEST_F(VolumeTable, PutReplacesInPlaceAndRefusesWhatAnotherVolumeHas) {
    Table table = Table::Parse(
        "volume={cccccccc-0000-4000-8000-000000000001}|mount=C:\\|device=1\n"
        "volume={cccccccc-0000-4000-8000-000000000002}|mount=D:\\Mnt\\|device=2\n");
    Volume moved = Sample(u"{CCCCCCCC-0000-4000-8000-000000000001}", {u"C:\\", u"E:\\"});
    moved.device = 1;
    EXPECT_EQ(table.Put(moved), "");
    EXPECT_EQ(table.Format(),
              "volume={cccccccc-0000-4000-8000-000000000001}|device=1|mount=C:\\|mount=E:\\|fs=NTFS\n"
              "volume={cccccccc-0000-4000-8000-000000000002}|device=2|mount=D:\\Mnt\\\n");

    const std::string before = table.Format();
    Volume clash = Sample(u"{cccccccc-0000-4000-8000-000000000003}", {u"d:\\mnt\\"});
    EXPECT_EQ(table.Put(clash), "mount path 'd:\\mnt\\' is already volume {cccccccc-0000-4000-8000-000000000002}");
    clash.mountPaths.clear();
    clash.device = 2;
    EXPECT_EQ(table.Put(clash), "device HarddiskVolume2 is already volume {cccccccc-0000-4000-8000-000000000002}");
    clash.device = 0;
    clash.otherFields = {"type=4"};
    EXPECT_EQ(table.Put(clash), "field 'type=4' is no other field");
    clash.otherFields.clear();
    clash.driveType = 7;
    EXPECT_EQ(table.Put(clash), "bad drive type '7' (0 to 6)");
    EXPECT_EQ(table.Format(), before) << "a refused volume changes nothing";
    EXPECT_FALSE(table.Remove(u"{cccccccc-0000-4000-8000-000000000003}"));
    EXPECT_TRUE(table.Find(u"{CCCCCCCC-0000-4000-8000-000000000002}"));
}

TEST_F(VolumeTable, WritersAtOnceLoseNoChangeAndReadersSeeWholeTables) {
    constexpr int kWriters = 4;
    constexpr int kEach = 25;
    std::atomic<bool> done{false};
    std::atomic<int> partial{0};
    std::thread reader([&] {
        std::size_t last = 0;
        while (!done.load()) {
            const Table table = pal::volumetable::Read();
            const std::size_t count = table.Volumes().size();
            if (!table.Problems().empty() || count < last) partial.fetch_add(1);
            last = count;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([w] {
            for (int i = 0; i < kEach; ++i) {
                char guid[48];
                std::snprintf(guid, sizeof guid, "{dddddddd-0000-4000-8000-%012d}", w * 100 + i);
                Volume v;
                v.guid = pal::textcodec::Utf8ToUtf16(guid, pal::textcodec::BadInput::Refuse).text;
                EXPECT_EQ(pal::volumetable::Update([&](Table& t) { EXPECT_EQ(t.Put(v), ""); }), "");
            }
        });
    for (auto& t : writers) t.join();
    done.store(true);
    reader.join();
    EXPECT_EQ(pal::volumetable::Read().Volumes().size(), static_cast<std::size_t>(kWriters * kEach));
    EXPECT_EQ(partial.load(), 0);
}

TEST_F(VolumeTable, AWriterThatHoldsTheLockTooLongFailsTheOtherAndChangesNothing) {
    const std::string lockPath = pal::hostroot::VolumeTable() + ".lock";
    const int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    pal::volumetable::SetLockWait(std::chrono::milliseconds(20));
    bool changed = false;
    EXPECT_EQ(pal::volumetable::Update([&](Table&) { changed = true; }),
              "cannot lock " + lockPath + ": another writer held it for longer than 20 ms");
    EXPECT_FALSE(changed);
    ::close(held);
    pal::volumetable::SetLockWait(std::chrono::seconds(10));
    EXPECT_EQ(pal::volumetable::Update([&](Table&) { changed = true; }), "");
    EXPECT_TRUE(changed);
}

TEST_F(VolumeTable, AnAbsentTableIsEmptyAndAnUnwritableOneSaysWhy) {
    EXPECT_TRUE(pal::volumetable::Read().Volumes().empty());
    const std::string file = root_.Path() + "/file";
    std::ofstream(file) << "x";
    const std::string why = pal::volumetable::Update(
        [](Table& t) { EXPECT_EQ(t.Put(Sample(u"{eeeeeeee-0000-4000-8000-000000000001}", {})), ""); }, file);
    EXPECT_NE(why.find("cannot open " + file + "/volumes.txt.lock"), std::string::npos) << why;
}

}  // namespace
