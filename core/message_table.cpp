// The live message table. Entries are read from any thread (the storage
// layer's status texts, the remote commands): each is an atomic pointer, and a
// replaced loaded text is kept until the table is reset, so a reader never
// sees a freed text.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/message_text.h"

namespace {

struct MessageTable {
  std::atomic<const char*> live[kMessageCount];
  std::mutex lock;  // the loaded texts
  std::vector<std::unique_ptr<char[]>> loaded;
  MessageTable() {
    for (int i = 0; i < kMessageCount; i++)
      live[i].store(kBuiltinMessages[i]);
  }
};

MessageTable& table() {
  static MessageTable* t = new MessageTable;  // never destroyed: threads may read at exit
  return *t;
}

}  // namespace

const char* message_text(int id) {
  if (id < 0 || id >= kMessageCount)
    return "";
  return table().live[id].load();
}

void message_table_reset() {
  MessageTable& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  for (int i = 0; i < kMessageCount; i++)
    t.live[i].store(kBuiltinMessages[i]);
  // Texts loaded before stay allocated: a reader on another thread may hold one.
}

int message_table_set(int id, const char* text) {
  if (id < 0 || id >= kMessageCount || !text)
    return -1;
  MessageTable& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  const size_t n = std::strlen(text);
  auto copy = std::make_unique<char[]>(n + 1);
  std::memcpy(copy.get(), text, n + 1);
  t.live[id].store(copy.get());
  t.loaded.push_back(std::move(copy));
  return 0;
}

void message_table_set_builtin(int id) {
  if (id >= 0 && id < kMessageCount)
    table().live[id].store(kBuiltinMessages[id]);
}
