// Planted cases for the discarded co_await check: it must report exactly the
// three statements marked "dropped".
#include <utility>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

template <class T>
using DemoResult = std::expected<T, std::string>;

boost::asio::awaitable<DemoResult<int>> fetch(int n);
boost::asio::awaitable<std::expected<void, std::string>> store(int n);
boost::asio::awaitable<void> pause();

struct Client {
  boost::asio::awaitable<DemoResult<std::string>> get(const char* path);
};

boost::asio::awaitable<DemoResult<int>> road(Client& client, bool again) {
  co_await fetch(1);                    // dropped
  if (again) co_await store(2);         // dropped
  co_await client.get("/x;y");          // dropped
  co_await pause();                     // a plain awaitable
  (void)co_await store(3);              // dropped on purpose
  auto kept = co_await fetch(4);        // used
  if (!co_await store(5)) co_return 0;  // used
  co_return co_await fetch(6);          // used
}
