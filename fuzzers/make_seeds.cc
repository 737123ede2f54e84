// Writes the first inputs of the fuzzers: MAKE_SEEDS FOLDER, which gets a folder for each. Cache
// files, made by the library itself, are as a close leaves them and as a kill does amid a save.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzzers/fuzzed_file.h"
#include "fuzzers/reply_input.h"
#include "fuzzers/sparse_file.h"
#include "quenor_base/platform/multi_process_safety_mmap_file.h"
#include "quenor_base/platform/reliable_report_cache_file.h"
#include "services/cache_file_posix/format.h"
#include "tests/conformance/json_cases.h"

namespace quenor::fuzz {

const char* const kFuzzedEnd = "";

namespace {

Bytes Read() {
  std::ifstream stream(FuzzedPath(), std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

class Folder {
 public:
  explicit Folder(const std::string& path) : path_(path) {
    std::filesystem::create_directories(path);
  }
  void Add(const Bytes& bytes) {
    std::ofstream stream(path_ + "/seed-" + std::to_string(count_++), std::ios::binary);
    stream.write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
  }

 private:
  const std::string path_;
  int count_ = 0;
};

// --- The plain file
// -------------------------------------------------------------------------------

bool Append(ReliableReportCacheFile* file, const std::string& bytes) {
  return file->AppendDataPacket(
      {reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size())});
}

void Save(ReliableReportCacheFile* file, const Packets& packets) {
  FUZZ_CHECK(file->Clear());
  for (const std::string& packet : packets) FUZZ_CHECK(Append(file, packet));
}

void MakePlain(const std::string& path) {
  Folder folder(path);
  const std::vector<std::vector<Packets>> histories = {
      {},
      {{}},
      {{"a"}},
      {{"one", "two", "three"}},
      {{"a", "b", "c"}, {"b", "c", "d"}},
      {{"a", "b", "c"}, {"c", "b", "a"}, {"a", "c"}},
      {{"x", "x", "x"}, {"x", "", "x"}},
      {{std::string(1500, 'l')}, {"s", std::string(1500, 'l'), "t"}},
      {{"a", "b", "c", "d"}, {"d", "e", "a"}, {"e", "f", "d", "a"}, {"f"}},
  };
  for (const std::vector<Packets>& history : histories) {
    RemoveFuzzed();
    ReliableReportCacheFile file;
    FUZZ_CHECK(file.Open(base::FilePath(FuzzedPath())));
    for (const Packets& packets : history) Save(&file, packets);
    folder.Add(Read());
    Bytes begun = Read();
    begun.resize(10);  // A creation that was killed.
    folder.Add(begun);
    Bytes torn = Read();
    torn.resize(torn.size() - torn.size() / 10);
    folder.Add(torn);
    file.Close();
    folder.Add(Read());
  }
  // What recovery makes of damage, and the damage.
  Bytes damaged = Read();
  damaged[damaged.size() / 2] ^= 1;
  folder.Add(damaged);
  cache_file::FileHeader newer = cache_file::MakeFileHeader();
  newer.version = 2;
  newer.check = cache_file::CheckOf(newer);
  std::memcpy(damaged.data(), &newer, sizeof newer);
  folder.Add(damaged);
  RemoveFuzzed();
}

// --- The mapped file
// ------------------------------------------------------------------------------

bool Open(MultiProcessSafetyMmapFile* file) {
  return file->Open(base::FilePath(FuzzedPath()), base::MemoryMappedFile::Access::READ_WRITE_EXTEND,
                    0);
}

void Save(MultiProcessSafetyMmapFile* file, const Packets& packets, int64_t also_announced) {
  int64_t size = also_announced;
  for (const std::string& packet : packets) size += static_cast<int64_t>(packet.size() + 4);
  FUZZ_CHECK(file->Clear(size));
  for (const std::string& packet : packets) {
    FUZZ_CHECK(file->AppendDataPacket(
        {reinterpret_cast<const uint8_t*>(packet.data()), static_cast<uint32_t>(packet.size())}));
  }
}

void MakeMapped(const std::string& path) {
  Folder folder(path);
  folder.Add(ToSparse(Bytes(16384)));  // A creation that was killed.
  const std::vector<std::vector<Packets>> histories = {
      {},
      {{}},
      {{"a"}},
      {{"one", "two", "three"}, {"two", "three", "four"}},
      {{"a", "b", "c"}, {"c", "b", "a"}, {"a", "c"}, {}},
      {{"x", "x"}, {"x", "", "x"}, {std::string(500, 'l'), "x"}},
      {{"s"}, {"s", std::string(12000, 'l')}, {"t"}},  // Moves to a larger extent.
  };
  for (const std::vector<Packets>& history : histories) {
    RemoveFuzzed();
    MultiProcessSafetyMmapFile file;
    FUZZ_CHECK(Open(&file));
    for (const Packets& packets : history) {
      Save(&file, packets, 0);
      folder.Add(ToSparse(Read()));
    }
    Save(&file, {"under", "way"}, 10);  // Never completed.
    folder.Add(ToSparse(Read()));
    file.Close();
    folder.Add(ToSparse(Read()));
  }
  // Several owners, dead and alive, one after another and beside one another.
  RemoveFuzzed();
  MultiProcessSafetyMmapFile files[4];
  for (int i = 0; i < 4; ++i) {
    FUZZ_CHECK(Open(&files[i]));
    Save(&files[i], {"owner", std::to_string(i)}, 0);
    folder.Add(ToSparse(Read()));
  }
  for (MultiProcessSafetyMmapFile& file : files) file.Close();
  folder.Add(ToSparse(Read()));
  FUZZ_CHECK(Open(&files[0]));
  Save(&files[0], {"all", "together"}, 0);
  folder.Add(ToSparse(Read()));
  RemoveFuzzed();
}

// --- Replies
// --------------------------------------------------------------------------------------

// A reply that counts, with `text` as one more member's value.
std::string Around(const std::string& text) {
  return "{\"bytes_errinfo\":\"success\",\"uint32_send_interval\":3000,\"x\":" + text +
         ",\"uint32_max_resend_count\":7,\"uint32_report_duration\":30}";
}

std::string Nested(size_t depth, const std::string& open, const std::string& close) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  text += '1';
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

void MakeReplies(const std::string& path) {
  Folder folder(path);
  for (const conformance::JsonCase& text : conformance::kJsonToAccept) {
    folder.Add(MakeReply(std::string(text.text)));
    folder.Add(MakeReply(Around(std::string(text.text))));
  }
  for (const conformance::JsonCase& text : conformance::kJsonToRefuse) {
    folder.Add(MakeReply(std::string(text.text)));
    folder.Add(MakeReply(Around(std::string(text.text))));
  }
  for (const size_t depth : {198, 199, 200, 201}) {
    folder.Add(MakeReply(Nested(depth, "[", "]")));
    folder.Add(MakeReply(Nested(depth, "{\"a\":", "}")));
    folder.Add(MakeReply(Around(Nested(depth, "[", "]"))));
  }
  // Replies as servers send them, to channels in every state and with every end of the exchange.
  const std::vector<std::string> bodies = {
      "{}",
      "{\"bytes_errinfo\":\"success\"}",
      "{\"bytes_errinfo\":\"Success\"}",
      "{\"bytes_errinfo\":\"error\",\"uint32_send_interval\":3000}",
      "{\"bytes_errinfo\":1,\"bytes_errinfo\":\"success\",\"uint32_send_interval\":50}",
      "{\"uint32_send_interval\":1,\"uint32_send_interval\":\"2\",\"bytes_errinfo\":\"success\"}",
      "{\"bytes_errinfo\":\"success\",\"uint32_report_duration\":4294968}",
      Around("null"),
  };
  for (uint8_t i = 0; i < 10; ++i) {
    for (const std::string& body : bodies) {
      Bytes reply = MakeReply(body);
      folder.Add(reply);
      reply[1] = i;
      reply[2] = i;
      reply[4] = i;
      folder.Add(reply);
      reply[0] = static_cast<uint8_t>(200 + i);
      reply[3] = i;
      reply[4] = static_cast<uint8_t>(3 * i);
      folder.Add(reply);
    }
  }
}

// --- Addresses
// ------------------------------------------------------------------------------------

void Add(Folder* folder, const std::string& text) { folder->Add(Bytes(text.begin(), text.end())); }

void MakeUrls(const std::string& path) {
  Folder folder(path);
  for (const char* url : {"",
                          "https://collector.example/reports",
                          "http://localhost",
                          "HTTPS://H",
                          "https://a.b:443/",
                          "http://a_b.c-d:1/x?y=z#f",
                          "https://[::1]:8443/",
                          "https://[fe80::1%25eth0]/",
                          "https://user:pass@host/path?token=t#f",
                          "https://user:pa@ss@host/",
                          "https:/u:p@h/x",
                          "https:///u:p@h/x",
                          "https://u:p/w@h/",
                          "https://u:p?w@h/",
                          "https://u:p#w@h/",
                          "https://u%00:p@h/",
                          "https://host:0/",
                          "https://h%41/",
                          "https://127.1/a/../b",
                          "https://u@3333%333333/",
                          "ftp://host/",
                          "collector.example/reports",
                          "https://h\\@g/",
                          "https://h/\xC3\xA4\xC2\x9B",
                          "https://b\xC3\xBC"
                          "cher.example/",
                          "me:secret@host"}) {
    Add(&folder, url);
  }
}

void MakeProxies(const std::string& path) {
  Folder folder(path);
  const std::string port = "\x38\x04";  // 1080
  for (const char* host :
       {"127.0.0.1", "proxy.example", "::1", "[::1]", "fe80::1%eth0", "[fe80::1%25eth0]", "a:b",
        "a%41", "[::1", "", "user@host", "host/path", "0x7f.1",
        "b\xc3\xbc"
        "cher.example"}) {
    Add(&folder, "\1" + port + host);
    Add(&folder, "\1" + port + host + "\nme\np%41ss:w/rd@");
    Add(&folder, std::string("\0", 1) + host + ":1080");
    Add(&folder, std::string("\0", 1) + "socks5h://me:p%3aa%25@" + host + ":1080");
  }
  for (const char* text : {"[2001:db8::1]:65535", "me:http://p@host:1", "u%:p@host:1", "::1:1080",
                           "socks5://host:1080", ":pass@host:1", "host", "me:secret@host"}) {
    Add(&folder, std::string("\0", 1) + text);
  }
}

}  // namespace
}  // namespace quenor::fuzz

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string folder = argv[1];
  quenor::fuzz::MakePlain(folder + "/cache_file");
  quenor::fuzz::MakeMapped(folder + "/mmap_file");
  quenor::fuzz::MakeReplies(folder + "/reply");
  quenor::fuzz::MakeUrls(folder + "/url");
  quenor::fuzz::MakeProxies(folder + "/proxy");
  return 0;
}
