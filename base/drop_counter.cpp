/*
 * Keeps a process-wide table of counters, creating one under a lock when its name is first asked
 * for.
 */
#include "base/drop_counter.h"

#include <map>
#include <memory>
#include <mutex>

namespace tavro::base {

DropCounter& DropCounter::named(std::string_view name) {
  static std::mutex mu;
  // Never deleted, so returned references stay valid during static destruction.
  static auto* counters = new std::map<std::string, std::unique_ptr<DropCounter>, std::less<>>();
  std::lock_guard lock(mu);
  auto it = counters->find(name);
  if (it == counters->end())
    it = counters->emplace(std::string(name), std::make_unique<DropCounter>(std::string(name))).first;
  return *it->second;
}

}  // namespace tavro::base
