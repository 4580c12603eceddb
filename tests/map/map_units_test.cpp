// keldravon-map in-process: the partition numbering libblkid gives the
// tables the fixture writes, the reading of QEMU's answers, the order of a
// monitor's lines, and the judgement of overlapping bytes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "image_info.h"
#include "mappings.h"
#include "partition_table.h"
#include "partition_table_writer.h"
#include "qmp_client.h"

namespace {

using keldravon::fixtures::parse_table_script;
using keldravon::fixtures::TableScript;
using keldravon::fixtures::write_partition_table;

constexpr std::uint64_t DISK_SECTORS = 64260;

// The test's temporary folder, made when a fresh build tree has none yet.
std::string temporary_folder() {
  std::error_code ignored;
  std::filesystem::create_directories(KELDRAVON_TEST_TMP, ignored);
  return KELDRAVON_TEST_TMP;
}

// A disk image of 64,260 sectors under the test's temporary folder, with
// the table of the script written into it.
std::string disk_with_table(const std::string& name, const std::string& script_text) {
  std::string path = temporary_folder() + "/map_units_" + name + ".raw";
  std::remove(path.c_str());
  { std::ofstream(path, std::ios::binary).flush(); }
  EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(DISK_SECTORS * 512)), 0);
  TableScript script;
  std::string error;
  EXPECT_TRUE(parse_table_script(script_text, script, error)) << error;
  EXPECT_TRUE(write_partition_table(path, script, error)) << error;
  return path;
}

struct Expected {
  int number;
  std::uint64_t start;
  std::uint64_t sectors;
  const char* type;
  bool extended;
};

void expect_entries(const PartitionTable& table, const std::vector<Expected>& expected) {
  ASSERT_EQ(table.entries.size(), expected.size());
  for (std::size_t index = 0; index < expected.size(); ++index) {
    const PartitionEntry& entry = table.entries[index];
    EXPECT_EQ(entry.number, expected[index].number) << "entry " << index;
    EXPECT_EQ(entry.start, expected[index].start) << "entry " << index;
    EXPECT_EQ(entry.sectors, expected[index].sectors) << "entry " << index;
    EXPECT_EQ(entry.type, expected[index].type) << "entry " << index;
    EXPECT_EQ(entry.extended, expected[index].extended) << "entry " << index;
  }
}

// Logical partitions are numbered from 5 on, as the kernel names them
// (sdb5), whatever primary slots are used; the container is listed too.
TEST(MapPartitionTable, LogicalPartitionsAreNumberedFromFive) {
  const std::string path = disk_with_table("extended",
                                           "label: dos\n"
                                           "start=2048, size=2048, type=83\n"
                                           "start=4096, size=45056, type=5\n"
                                           "start=6144, size=8192, type=7\n"
                                           "start=16384, size=8192, type=7\n"
                                           "start=26624, size=4096, type=83\n");
  PartitionTable table;
  ASSERT_EQ(read_partition_table(path, table), TableReading::READ);
  EXPECT_EQ(table.label, "dos");
  EXPECT_EQ(table.disk_sectors, DISK_SECTORS);
  expect_entries(table, {{1, 2048, 2048, "83", false},
                         {2, 4096, 45056, "5", true},
                         {5, 6144, 8192, "7", false},
                         {6, 16384, 8192, "7", false},
                         {7, 26624, 4096, "83", false}});
  std::remove(path.c_str());
}

// GPT: numbered by their entries, the type GUID in capitals, the name as
// data (a name that reads like a table line is no entry).
TEST(MapPartitionTable, GptTypesAndNamesAreData) {
  const std::string path =
      disk_with_table("gpt",
                      "label: gpt\n"
                      "start=2048, size=8192, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"7 "
                      ": start= 12288\"\n"
                      "start=12288, size=4096, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n");
  PartitionTable table;
  ASSERT_EQ(read_partition_table(path, table), TableReading::READ);
  EXPECT_EQ(table.label, "gpt");
  expect_entries(table, {{1, 2048, 8192, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", false},
                         {2, 12288, 4096, "0FC63DAF-8483-4772-8E79-3D69D8477DE4", false}});
  EXPECT_EQ(table.entries[0].name, "7 : start= 12288");
  EXPECT_EQ(table.entries[1].name, "");
  std::remove(path.c_str());
}

TEST(MapPartitionTable, ADiskWithoutTableHasNone) {
  const std::string path = temporary_folder() + "/map_units_blank.raw";
  { std::ofstream(path, std::ios::binary) << std::string(1 << 20, 'x'); }
  PartitionTable table;
  EXPECT_EQ(read_partition_table(path, table), TableReading::NO_TABLE);
  std::remove(path.c_str());
}

// A disk that is one NTFS volume is the volume, whatever else its first
// sector might be read as.
TEST(MapPartitionTable, AnNtfsBootSectorAtZeroIsAWholeVolume) {
  const std::string path = disk_with_table("volume", "label: dos\nstart=2048, size=8192, type=7\n");
  {
    std::fstream disk(path, std::ios::in | std::ios::out | std::ios::binary);
    disk.seekp(3);
    disk << "NTFS    ";
  }
  PartitionTable table;
  ASSERT_EQ(read_partition_table(path, table), TableReading::READ);
  EXPECT_EQ(table.label, "none");
  ASSERT_EQ(table.entries.size(), 1U);
  EXPECT_TRUE(table.entries[0].ntfs);
  EXPECT_EQ(table.entries[0].sectors, DISK_SECTORS);
  std::remove(path.c_str());
}

// A letter daemon's answer to query-named-block-nodes, as QEMU 7.2 gives it.
const char* const LETTER_NODES = R"([
 {"node-name": "partition-5", "drv": "raw", "image": {"virtual-size": 8388608},
  "file": "json:{\"offset\": 1048576, \"driver\": \"raw\", \"size\": 8388608, \"file\": {\"driver\": \"file\", \"filename\": \"/p/keldravon/image-1-2.disk\"}}"},
 {"node-name": "file", "drv": "file", "file": "/p/keldravon/image-1-2.disk"}])";

TEST(MapQmpAnswers, ALetterDaemonTellsItsPartitionAndBytes) {
  LetterState letter;
  ASSERT_TRUE(parse_letter_nodes(parse_json(LETTER_NODES), letter));
  EXPECT_EQ(letter.partition, "5");
  EXPECT_EQ(letter.offset, 1048576U);
  EXPECT_EQ(letter.bytes, 8388608U);
  EXPECT_EQ(letter.disk_export, "/p/keldravon/image-1-2.disk");
}

// QEMU leaves out an offset of 0; a node of another name, or a "file" that
// is no description, is nothing of a mapping.
TEST(MapQmpAnswers, AnswersThatAreNoMapping) {
  LetterState whole;
  ASSERT_TRUE(
      parse_letter_nodes(parse_json(R"([{"node-name": "whole", "image": {"virtual-size": 4096},
        "file": "json:{\"driver\": \"raw\", \"file\": {\"driver\": \"file\", \"filename\": \"/d\"}}"}])"),
                         whole));
  EXPECT_EQ(whole.partition, "whole");
  EXPECT_EQ(whole.offset, 0U);
  EXPECT_EQ(whole.bytes, 4096U);
  for (const char* answer :
       {R"([{"node-name": "partition-x", "file": "json:{}"}])",
        R"([{"node-name": "partition-1", "file": "/plain/file"}])",
        R"([{"node-name": "partition-1", "file": "json:{\"size\": 1, \"file\": 3}"}])",
        R"({"node-name": "partition-1"})", "not json at all"}) {
    LetterState letter;
    EXPECT_FALSE(parse_letter_nodes(parse_json(answer), letter)) << answer;
  }
}

TEST(MapQmpAnswers, ADiskDaemonTellsItsImageAndFormat) {
  DiskState disk;
  ASSERT_TRUE(
      parse_disk_nodes(parse_json(R"([{"node-name": "disk", "drv": "vmdk", "file": "/i/nt4.vmdk"},
                     {"node-name": "file", "drv": "file", "file": "/i/nt4.vmdk"}])"),
                       disk));
  EXPECT_EQ(disk.format, "vmdk");
  EXPECT_EQ(disk.image, "/i/nt4.vmdk");
  DiskState broken;
  EXPECT_FALSE(parse_disk_nodes(parse_json(R"([{"node-name": "disk", "drv": "vmdk"}])"), broken));
}

// The files QEMU opens for an image: a flat VMDK's extent, named relative
// to its descriptor, is written; a backing file is read only.
TEST(MapImageInfo, ExtentsAreWrittenBackingFilesAreNot) {
  ImageInfo info;
  ASSERT_TRUE(parse_image_info(R"([
    {"filename": "overlay.qcow2", "format": "qcow2"},
    {"filename": "/b/base.vmdk", "format": "vmdk",
     "format-specific": {"type": "vmdk", "data": {"create-type": "monolithicFlat",
       "extents": [{"filename": "base-flat.vmdk"}]}}}])",
                               "/i/overlay.qcow2", info));
  EXPECT_EQ(info.format, "qcow2");
  ASSERT_EQ(info.files.size(), 3U);
  EXPECT_EQ(info.files[0].path, "/i/overlay.qcow2");
  EXPECT_TRUE(info.files[0].written);
  EXPECT_EQ(info.files[1].path, "/b/base.vmdk");
  EXPECT_FALSE(info.files[1].written);
  EXPECT_EQ(info.files[2].path, "/b/base-flat.vmdk");
  EXPECT_EQ(info.files[2].descriptor, "/b/base.vmdk");
  EXPECT_FALSE(info.files[2].written);
  EXPECT_FALSE(parse_image_info("{}", "/i/x", info));
}

// A monitor that greets, then answers each line the client sends with the
// next of its answers (events included as they stand); none: it closes at
// once, as a daemon that dies before its greeting.
struct ScriptedMonitor {
  const char* name;
  bool greets;
  std::vector<std::string> answers;  // one per line received, each ending in \n
  bool opened;
  const char* returned;  // the query's return as JSON text; null: an error
};

void serve(int listener, const ScriptedMonitor& monitor) {
  const int client = accept(listener, nullptr, nullptr);
  if (client < 0) return;
  auto send_text = [client](const std::string& text) {
    return send(client, text.data(), text.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(text.size());
  };
  if (monitor.greets && send_text(R"({"QMP": {"version": {}, "capabilities": []}})"
                                  "\r\n")) {
    std::string pending;
    char buffer[4096];
    for (const std::string& answer : monitor.answers) {
      while (pending.find('\n') == std::string::npos) {
        const ssize_t length = read(client, buffer, sizeof buffer);
        if (length <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(length));
      }
      if (pending.find('\n') == std::string::npos) break;
      pending.erase(0, pending.find('\n') + 1);
      if (!send_text(answer)) break;
    }
  }
  close(client);
}

// The negotiation's answer is read before the first command's, with the
// events a daemon may send between them passed over; a refused negotiation
// fails the first command.
TEST(MapQmpClient, TheNegotiationIsAnsweredBeforeTheFirstCommand) {
  const std::string event = R"({"event": "JOB_STATUS_CHANGE", "data": {}})"
                            "\r\n";
  const std::vector<ScriptedMonitor> monitors = {
      {"answers in order", true, {"{\"return\": {}}\r\n", "{\"return\": [7]}\r\n"}, true, "[7]"},
      {"events before each answer",
       true,
       {event + "{\"return\": {}}\r\n", event + event + "{\"return\": {\"a\": 1}}\r\n"},
       true,
       R"({"a":1})"},
      {"negotiation refused",
       true,
       {"{\"error\": {\"class\": \"GenericError\", \"desc\": \"no\"}}\r\n",
        "{\"return\": [7]}\r\n"},
       true,
       nullptr},
      {"no greeting", false, {}, false, nullptr},
  };
  for (const ScriptedMonitor& monitor : monitors) {
    SCOPED_TRACE(monitor.name);
    const std::string path = temporary_folder() + "/map_units_monitor.qmp";
    std::remove(path.c_str());
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    std::thread server(serve, listener, std::cref(monitor));

    QmpConnection connection;
    const bool opened = qmp_open(path, connection);
    EXPECT_EQ(opened, monitor.opened);
    if (opened) {
      std::string error;
      const Json answer = qmp_execute(connection, "query-x", Json::object(), &error);
      if (monitor.returned == nullptr) {
        EXPECT_TRUE(answer.is_discarded()) << json_text(answer);
      } else {
        EXPECT_EQ(json_text(answer), monitor.returned) << error;
      }
    }
    qmp_close(connection);
    server.join();
    close(listener);
    std::remove(path.c_str());
  }
}

// Partitions that touch share no byte; one byte in common is an overlap.
TEST(MapOverlap, RangesShareABytesOrNot) {
  struct Case {
    std::uint64_t first, bytes, other_first, other_bytes;
    bool overlap;
  };
  for (const Case& row : {Case{0, 512, 512, 512, false}, Case{512, 512, 0, 512, false},
                          Case{0, 513, 512, 512, true}, Case{1024, 512, 0, 4096, true},
                          Case{0, 4096, 1024, 512, true}, Case{0, 0, 0, 512, false}}) {
    EXPECT_EQ(ranges_overlap(row.first, row.bytes, row.other_first, row.other_bytes), row.overlap)
        << row.first << "+" << row.bytes << " against " << row.other_first << "+"
        << row.other_bytes;
  }
}

}  // namespace
