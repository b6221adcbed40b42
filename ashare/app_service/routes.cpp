// serve_app and its routes: the UI page, health, catalog, run listing, pack
// tools and workflow runs, with the request guard around them.
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <array>
#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <type_traits>
#include <vector>

#include "ashare/app_service/server.hpp"
#include "tessary/fs/fs.hpp"
#include "tessary/pathx/pathx.hpp"
#include "tessary/text/text.hpp"

namespace ashare::app_service {

namespace net = boost::asio;
namespace json = tessary::json;
namespace fs = tessary::fs;
using tessary::pathx::join;

namespace {

constexpr std::size_t tool_unit_limit = 1048576;
constexpr std::size_t run_unit_limit = 65536;
// The page is the pack's; a file of this size is no page.
constexpr std::size_t page_byte_cap = std::size_t{64} << 20;

Served passed_up(std::string text) { return std::unexpected(RouteFailure{std::move(text)}); }

Served answered(const Sent& sent) {
  if (!sent) return passed_up(sent.error().text);
  return {};
}

// Runs `work` on the pool and resumes on the loop with its result. `work` and
// the result stay in the callers' frames, which wait for both.
//
// g++ 12 destroys a lambda or braced temporary twice when it is an argument
// inside a co_await expression, so every such argument here is a named local
// (hence the lvalue reference).
template <class F>
net::awaitable<std::invoke_result_t<F&>> off_loop(BlockingPool& pool, F& work) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> result;
  std::exception_ptr failure;
  auto run = [&pool, &work, &result, &failure](auto handler) {
    // The loop must not run out of work while the pool holds its task.
    auto loop = net::prefer(net::get_associated_executor(handler), net::execution::outstanding_work.tracked);
    net::post(pool.executor(), [&work, &result, &failure, loop, handler = std::move(handler)]() mutable {
      try {
        result.emplace(work());
      } catch (...) {
        failure = std::current_exception();
      }
      net::post(loop, std::move(handler));
    });
  };
  co_await net::async_initiate<const net::use_awaitable_t<>&, void()>(run, net::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

net::awaitable<Served> ui_page(const ServiceContext& context, Connection& connection) {
  const std::string page = join(context.options.pack_root, "apps/daily/index.html");
  auto look = [&page] { return fs::path_exists(page, fs::ThroughFile::Fails); };
  const fs::FsResult<bool> present = co_await off_loop(context.blocking, look);
  if (!present) co_return passed_up(present.error().text);
  if (!*present) co_return answered(co_await send_error(connection, 503, "Service Unavailable", "pack UI asset is missing"));
  // Read anew for every request: the pack may be reinstalled while serving.
  auto read = [&page] { return fs::read_file(page, page_byte_cap); };
  fs::FsResult<std::string> text = co_await off_loop(context.blocking, read);
  if (!text) co_return passed_up(text.error().text);
  if (!tessary::text::valid_utf8(*text)) co_return passed_up("pack UI page is not UTF-8");
  co_return answered(co_await send_text(connection, 200, "OK", html_content_type, std::move(*text)));
}

// The health document of each state of the two files: it depends on
// nothing else, so each is written once.
const std::string& health_text(bool runner_ready, bool policy_ready) {
  static const std::array<std::string, 4> texts = [] {
    std::array<std::string, 4> out;
    for (int state = 0; state < 4; ++state) {
      const bool runner = (state & 2) != 0;
      const bool policy = (state & 1) != 0;
      AppHealth doc;
      doc.status = runner && policy ? "ready" : "degraded";
      doc.harrowick_runner_ready = runner;
      doc.invocation_policy_ready = policy;
      out[static_cast<std::size_t>(state)] = json::write_compact(json::to_json(doc));
    }
    return out;
  }();
  return texts[(runner_ready ? 2u : 0u) + (policy_ready ? 1u : 0u)];
}

net::awaitable<Served> health(const ServiceContext& context, Connection& connection) {
  // Two stat calls, made on the loop: they take microseconds, less than a
  // round trip through the pool would, and still see the files as they are.
  const fs::FsResult<bool> runner_ready = fs::path_exists(context.options.runner, fs::ThroughFile::Fails);
  if (!runner_ready) co_return passed_up(runner_ready.error().text);
  const fs::FsResult<bool> policy_ready = fs::path_exists(context.options.invocation_policy, fs::ThroughFile::Fails);
  if (!policy_ready) co_return passed_up(policy_ready.error().text);
  co_return answered(
      co_await send_text(connection, 200, "OK", json_content_type, health_text(*runner_ready, *policy_ready)));
}

// What the pack tool's work off the loop came to: a refusal to answer, or
// the record to store.
struct ToolOutcome {
  enum class Kind { Invalid, Rejected, Refused, Record };
  Kind kind = Kind::Invalid;
  std::string failure;  // Refused: the record book's text
  std::optional<book_store::QuilloryRecord> record;
};

ToolOutcome run_tool(const std::string& text) {
  auto document = json::parse(text, pack_tool::invocation_max_depth);
  if (!document) return {ToolOutcome::Kind::Invalid, {}, {}};
  auto invocation = json::from_json<pack_tool::PackToolInvocation>(*document, "");
  if (!invocation) return {ToolOutcome::Kind::Invalid, {}, {}};
  // The run id becomes a file name: surrounding whitespace or a control
  // character would be kept in it, so such an invocation is refused first.
  if (!path_safe_identity(invocation->run_id) || !path_safe_identity(invocation->tool_id))
    return {ToolOutcome::Kind::Rejected, {}, {}};
  auto result = pack_tool::execute_pack_tool(*invocation, pack_tool::service_context());
  if (!result) return {ToolOutcome::Kind::Rejected, {}, {}};
  auto record = tool_result_record(*invocation, *result);
  if (!record) return {ToolOutcome::Kind::Refused, record.error().text, {}};
  return {ToolOutcome::Kind::Record, {}, std::move(*record)};
}

net::awaitable<Served> execute_tool(const ServiceContext& context, Connection& connection) {
  BodyText body = body_text(co_await connection.read_body(body_byte_cap(tool_unit_limit)), tool_unit_limit);
  if (body.status == BodyText::Status::Answered) co_return Served{};
  if (body.status == BodyText::Status::Invalid) co_return passed_up("tool request body is unreadable or not UTF-8");
  if (body.status == BodyText::Status::TooLarge)
    co_return answered(co_await send_error(connection, 413, "Payload Too Large", "tool input exceeds 1 MiB"));

  // Parsing and the tool take up to about half a second on a large
  // invocation: they run on the pool, so other connections are served
  // meanwhile. They do no I/O.
  auto work = [&body] { return run_tool(body.text); };
  ToolOutcome outcome = co_await off_loop(context.blocking, work);
  switch (outcome.kind) {
    case ToolOutcome::Kind::Invalid:
      co_return answered(co_await send_error(connection, 400, "Bad Request", "invalid pack tool invocation"));
    case ToolOutcome::Kind::Rejected:
      co_return answered(co_await send_error(connection, 400, "Bad Request", "pack tool invocation was rejected"));
    case ToolOutcome::Kind::Refused:
      co_return passed_up(outcome.failure);
    case ToolOutcome::Kind::Record:
      break;
  }
  const std::string& book_root = context.options.book_root;
  const book_store::QuilloryRecord& record = *outcome.record;
  auto store = [&book_root, &record] { return book_store::persist_quillory_record(book_root, record); };
  auto persisted = co_await off_loop(context.blocking, store);
  if (!persisted) co_return answered(co_await send_error(connection, 409, "Conflict", "pack tool result conflicts"));
  co_return answered(co_await send_text(connection, 200, "OK", json_content_type,
                                        json::write_compact(tool_execution_document(record.payload, *persisted))));
}

net::awaitable<Served> run_listing(const ServiceContext& context, Connection& connection) {
  const std::string& book_root = context.options.book_root;
  auto read = [&book_root] { return read_runs(book_root); };
  auto runs = co_await off_loop(context.blocking, read);
  if (!runs) co_return passed_up(runs.error().text);
  WorkflowRunList doc;
  doc.runs = json::Value(std::move(*runs));
  co_return answered(co_await send_json(connection, 200, "OK", json::to_json(doc)));
}

net::awaitable<Served> accept_run(const ServiceContext& context, Connection& connection) {
  const ServiceOptions& options = context.options;
  BodyText body = body_text(co_await connection.read_body(body_byte_cap(run_unit_limit)), run_unit_limit);
  if (body.status == BodyText::Status::Answered) co_return Served{};
  if (body.status == BodyText::Status::Invalid) co_return passed_up("run request body is unreadable or not UTF-8");
  if (body.status == BodyText::Status::TooLarge)
    co_return answered(co_await send_error(connection, 413, "Payload Too Large", "run request exceeds 64 KiB"));

  auto document = json::parse(body.text, json::default_max_depth);
  if (!document) co_return answered(co_await send_error(connection, 400, "Bad Request", "invalid workflow run request"));
  auto request = json::from_json<WorkflowRunRequest>(*document, "");
  if (!request) co_return answered(co_await send_error(connection, 400, "Bad Request", "invalid workflow run request"));
  auto submission = prepare_workflow_run_submission(*request);
  if (!submission)
    co_return answered(co_await send_error(connection, 400, "Bad Request", "workflow run request was rejected"));

  // The runner first, then the policy.
  auto look_runner = [&options] { return fs::path_exists(options.runner, fs::ThroughFile::Fails); };
  const fs::FsResult<bool> runner_present = co_await off_loop(context.blocking, look_runner);
  if (!runner_present) co_return passed_up(runner_present.error().text);
  if (!*runner_present)
    co_return answered(
        co_await send_error(connection, 503, "Service Unavailable", "Harrowick pack workflow runner is not installed"));
  auto look_policy = [&options] { return fs::path_exists(options.invocation_policy, fs::ThroughFile::Fails); };
  const fs::FsResult<bool> policy_present = co_await off_loop(context.blocking, look_policy);
  if (!policy_present) co_return passed_up(policy_present.error().text);
  if (!*policy_present)
    co_return answered(co_await send_error(connection, 503, "Service Unavailable", "Kestrane invocation policy is missing"));

  auto store_request = [&options, &submission] {
    return book_store::persist_quillory_record(options.book_root, submission->record);
  };
  auto request_receipt = co_await off_loop(context.blocking, store_request);
  if (!request_receipt)
    co_return answered(co_await send_error(connection, 409, "Conflict", "workflow run record conflicts"));

  // A run already executed is answered from the book; the runner is not
  // started again. A run whose runner is running now is waited for and then
  // answered the same way: one runner per run id at a time.
  const std::string result_path = "records/job-results/" + submission->run_id + ".json";
  auto read_result = [&options, &result_path] { return book_store::read_quillory_record(options.book_root, result_path); };
  RunsInFlight& runs = context.runs;
  for (;;) {
    if (std::shared_ptr<RunsInFlight::Entry> running = runs.find(submission->run_id)) {
      const RunsInFlight::Outcome outcome = co_await RunsInFlight::wait(running);
      auto stored = co_await off_loop(context.blocking, read_result);
      if (!stored) co_return passed_up(stored.error().text);
      if (*stored) co_return answered(co_await send_json(connection, 200, "OK", (*stored)->payload));
      // The runner failed: its submission's answer is theirs too.
      if (!outcome.failure) co_return passed_up("the run this request waited for failed");
      Response failure = *outcome.failure;
      co_return answered(co_await send_text(connection, failure.status, failure.reason, failure.content_type,
                                            std::move(failure.body)));
    }
    const std::uint64_t endings = runs.endings();
    auto stored = co_await off_loop(context.blocking, read_result);
    if (!stored) co_return passed_up(stored.error().text);
    if (*stored) co_return answered(co_await send_json(connection, 200, "OK", (*stored)->payload));
    // A runner that started, or ended and stored its result, while the book
    // was read: look again.
    if (runs.endings() != endings || runs.find(submission->run_id)) continue;
    break;
  }

  // This submission runs the runner; those of the same run id that come
  // meanwhile wait for it. Whatever way this ends, they are woken.
  const net::any_io_executor loop = co_await net::this_coro::executor;
  struct Leading {
    RunsInFlight& runs;
    const std::string& run_id;
    std::shared_ptr<RunsInFlight::Entry> entry;
    RunsInFlight::Outcome outcome;
    ~Leading() { runs.finish(run_id, entry, std::move(outcome)); }
  } leading{runs, submission->run_id, runs.begin(submission->run_id, loop), {}};

  std::vector<std::string> arguments = {"--workspace",   options.workspace_root, "--pack-id", std::string(pack_id),
                                        "--workflow-id", request->workflow_id,   "--run-id",  submission->run_id,
                                        "--policy",      options.invocation_policy};
  const ProcessCapture run = co_await run_process_capture(options.runner, std::move(arguments), context.runner_limits);

  // What the runner gave: a result to store, or the refusal this submission
  // (and every one that waited for it) is answered with.
  struct Refusal {
    int status;
    std::string_view reason;
    std::string message;
  };
  std::optional<Refusal> refusal;
  std::optional<json::Value> runner_result;
  if (run.outcome == ProcessOutcome::TimedOut) {
    refusal = Refusal{502, "Bad Gateway", "Harrowick runner failed: timed out"};
  } else if (run.outcome == ProcessOutcome::OutputExceeded) {
    refusal = Refusal{502, "Bad Gateway", "Harrowick runner failed: output exceeds 64 MiB"};
  } else if (auto parsed = json::parse(tessary::text::trim_blank(run.out), json::default_max_depth); !parsed) {
    // The exit code is not consulted: the result alone decides. Standard
    // error is read only when there is no result to take.
    const std::string_view err = tessary::text::trim_blank(run.err);
    refusal = err.empty() ? Refusal{502, "Bad Gateway", "Harrowick runner returned no valid result"}
                          : Refusal{502, "Bad Gateway", "Harrowick runner failed: " + std::string(err)};
  } else if (!valid_runner_result(*parsed, submission->run_id)) {
    refusal = Refusal{502, "Bad Gateway", "Harrowick runner result identity was invalid"};
  } else {
    runner_result = std::move(*parsed);
  }

  std::optional<book_store::QuilloryPersistenceReceipt> result_receipt;
  std::string status;
  if (!refusal) {
    status = runner_status(*runner_result);
    auto result_record = workflow_result_record(*request, *submission,
                                                workflow_result_payload(*request, *submission, status, *runner_result));
    if (!result_record) co_return passed_up(result_record.error().text);
    auto store_result = [&options, &result_record] {
      return book_store::persist_quillory_record(options.book_root, *result_record);
    };
    auto stored = co_await off_loop(context.blocking, store_result);
    if (stored) {
      result_receipt = std::move(*stored);
    } else {
      refusal = Refusal{409, "Conflict", "workflow result record conflicts"};
    }
  }
  if (refusal) {
    leading.outcome.failure = Response{refusal->status, std::string(refusal->reason), std::string(json_content_type),
                                       json::write_compact(error_document(refusal->reason, refusal->message)),
                                       std::nullopt};
    co_return answered(co_await send_error(connection, refusal->status, refusal->reason, refusal->message));
  }
  const json::Value execution =
      workflow_execution_document(*submission, status, *request_receipt, *result_receipt, *runner_result);
  co_return answered(co_await send_json(connection, 200, "OK", execution));
}

}  // namespace

// ---- Responses ----------------------------------------------------------------

std::string error_code(std::string_view reason) {
  std::string code(reason);
  for (char& c : code) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ' ') c = '_';
  }
  return code;
}

json::Value error_document(std::string_view reason, std::string_view message) {
  AppErrorDocument doc;
  doc.error.code = error_code(reason);
  doc.error.message = message;
  return json::to_json(doc);
}

net::awaitable<Sent> send_text(Connection& connection, int status, std::string_view reason,
                               std::string_view content_type, std::string body) {
  Response response{status, std::string(reason), std::string(content_type), std::move(body), std::nullopt};
  co_return co_await connection.send(std::move(response));
}

net::awaitable<Sent> send_json(Connection& connection, int status, std::string_view reason, const json::Value& value) {
  co_return co_await send_text(connection, status, reason, json_content_type, json::write_compact(value));
}

net::awaitable<Sent> send_error(Connection& connection, int status, std::string_view reason, std::string_view message) {
  co_return co_await send_json(connection, status, reason, error_document(reason, message));
}

// ---- Serving ------------------------------------------------------------------

struct BlockingPool::State {
  explicit State(std::size_t threads) : pool(threads) {}
  net::thread_pool pool;
};

BlockingPool::BlockingPool(std::size_t threads) : state_(std::make_unique<State>(threads)) {}

BlockingPool::~BlockingPool() {
  state_->pool.stop();
  state_->pool.join();
}

net::any_io_executor BlockingPool::executor() { return state_->pool.get_executor(); }

// ---- Runs in flight ----------------------------------------------------------

struct RunsInFlight::Entry {
  explicit Entry(net::any_io_executor ex) : done(ex) {}
  net::steady_timer done;  // cancelled when the run ends
  bool ended = false;
  Outcome outcome;
};

struct RunsInFlight::State {
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> running;
};

RunsInFlight::RunsInFlight() : state_(std::make_unique<State>()) {}
RunsInFlight::~RunsInFlight() = default;

std::shared_ptr<RunsInFlight::Entry> RunsInFlight::find(const std::string& run_id) const {
  auto it = state_->running.find(run_id);
  return it == state_->running.end() ? nullptr : it->second;
}

std::shared_ptr<RunsInFlight::Entry> RunsInFlight::begin(const std::string& run_id, net::any_io_executor loop) {
  auto entry = std::make_shared<Entry>(loop);
  // Waiters only wait; the timer is never re-armed, so that no waiter's wait
  // cancels another's.
  entry->done.expires_at(std::chrono::steady_clock::time_point::max());
  state_->running[run_id] = entry;
  return entry;
}

void RunsInFlight::finish(const std::string& run_id, const std::shared_ptr<Entry>& entry, Outcome outcome) {
  entry->ended = true;
  entry->outcome = std::move(outcome);
  entry->done.cancel();
  state_->running.erase(run_id);
  ++endings_;
}

net::awaitable<RunsInFlight::Outcome> RunsInFlight::wait(std::shared_ptr<Entry> entry) {
  while (!entry->ended) {
    boost::system::error_code ec;
    co_await entry->done.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
  co_return entry->outcome;
}

net::awaitable<Served> serve_app(const ServiceContext& context, Connection& connection) {
  const RequestHead& head = connection.head();
  if (!request_allowed(head, context.options.port))
    co_return answered(co_await send_error(connection, 403, "Forbidden", "request host or origin is not allowed"));
  if (absolute_form_target(head.method, head.target))
    co_return answered(co_await send_error(connection, 400, "Bad Request", "request target must be a path"));
  // Exact comparison: no decoding, no slash or dot-segment normalisation.
  const std::string_view path = route_path(head.target);
  if (head.method == "GET") {
    if (path == app_path || path == "/") co_return co_await ui_page(context, connection);
    if (path == "/api/health") co_return co_await health(context, connection);
    if (path == "/api/v1/catalog") co_return answered(co_await send_json(connection, 200, "OK", product_catalog()));
    if (path == "/api/v1/runs") co_return co_await run_listing(context, connection);
  } else if (head.method == "POST") {
    if (path == "/api/v1/runs") co_return co_await accept_run(context, connection);
    if (path == "/api/v1/tools/systematic.run") co_return co_await execute_tool(context, connection);
  }
  co_return answered(co_await send_error(connection, 404, "Not Found", "Kestrane route not found"));
}

net::awaitable<bool> serve_guarded(const ServiceContext& context, Connection& connection) {
  Served served;
  try {
    served = co_await serve_app(context, connection);
  } catch (const std::exception& e) {
    served = passed_up(e.what());
  } catch (...) {
    served = passed_up("unknown failure");
  }
  if (served) co_return true;
  // The failure's own text is neither sent nor printed.
  if (connection.response_started()) co_return false;
  const Sent sent = co_await send_error(connection, 500, "Internal Server Error", "native service failure");
  co_return sent.has_value();
}

}  // namespace ashare::app_service
