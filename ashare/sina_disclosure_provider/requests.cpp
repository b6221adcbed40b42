// The provider's one kind of outside request: a paced GET through the Sina
// request routine, worded with the provider's own messages.
#include <algorithm>
#include <chrono>

#include "ashare/sina_disclosure_provider/sina_disclosure_provider.hpp"
#include "ashare/sina_provider/sina_provider.hpp"

namespace ashare::sina_disclosure_provider {

namespace asio = boost::asio;
namespace sina = ashare::sina_provider;
using std::chrono::milliseconds;

namespace {

bool in_2xx(int status) noexcept { return status >= 200 && status <= 299; }

// Without a time-out each stage names itself; with one, the request, the body
// read and the decoding share one bound and one message.
sina::SinaRequestTexts texts_for(const DisclosureRequest& request) {
  const std::string& label = request.label;
  sina::SinaRequestTexts texts;
  texts.client = "failed to create Sina " + label + " client: ";
  texts.status = "Sina " + label + " returned HTTP ";
  if (request.timeout_ms) {
    texts.request = "Sina " + label + " request timed out or failed: ";
    texts.read = texts.request;
  } else {
    texts.request = "Sina " + label + " request failed: ";
    texts.read = "failed to read Sina " + label + ": ";
  }
  return texts;
}

asio::awaitable<DisclosureResult<std::string>> disclosure_request(DisclosureRequest disclosure, bool text) {
  const sina::SinaRequestTexts texts = texts_for(disclosure);
  sina::SinaRequest request;
  request.base = disclosure.base;
  request.path = disclosure.path;
  request.headers = sina::sina_headers(text ? text_accept : binary_accept, disclosure.referer, user_agent);
  request.pause = milliseconds(std::max(disclosure.delay_ms, 0));
  // The body is read at most to the limit and one byte more; a larger one is
  // refused before it is held.
  request.max_body_bytes = disclosure.limit;
  if (disclosure.timeout_ms) {
    request.timeout = milliseconds(*disclosure.timeout_ms);
    // Under a time-out the status is judged only after the body has been read
    // and decoded.
    request.order = sina::SinaStatusOrder::BodyFirst;
  } else {
    request.order = sina::SinaStatusOrder::StatusFirst;
  }
  if (text) request.content_check = sina::utf8_body;

  auto response = co_await sina::sina_request(std::move(request));
  if (!response) {
    const sina::SinaRequestFailure& failure = response.error();
    if (failure.stage == sina::SinaRequestFailure::Stage::TooLarge) {
      // The size comes last: a refused status outranks it.
      if (failure.status != 0 && !in_2xx(failure.status)) {
        co_return std::unexpected(
            SinaDisclosureError::request_failed(texts.status + std::to_string(failure.status)));
      }
      co_return std::unexpected(
          SinaDisclosureError::invalid_response("Sina " + disclosure.label + " exceeds payload limit"));
    }
    co_return std::unexpected(SinaDisclosureError::request_failed(failure.message(texts)));
  }
  co_return std::move(response->body);
}

}  // namespace

asio::awaitable<DisclosureResult<std::string>> request_text(DisclosureRequest request) {
  return disclosure_request(std::move(request), true);
}

asio::awaitable<DisclosureResult<std::string>> request_binary(DisclosureRequest request) {
  return disclosure_request(std::move(request), false);
}

}  // namespace ashare::sina_disclosure_provider
