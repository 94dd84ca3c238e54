#include "cli/pkg/directory/transfer/transfer.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "cli/pkg/directory/transfer/zstd.h"
#include "platform/defer.h"
#include "platform/owned.h"
#include "platform/strings.h"

// One fetch is one easy handle driven by its own multi handle, so that the
// thread can wait in curl_multi_poll on libcurl's sockets and on the
// cancellation descriptor of ctx together: a cancel wakes the wait at once
// instead of at libcurl's next progress call (about once a second while a
// transfer is idle). The progress callback also watches ctx, which stops a
// transfer that is busy inside curl_multi_perform.

namespace directory::transfer {

namespace {

using platform::FreeWith;
using CurlPtr = std::unique_ptr<CURL, FreeWith<curl_easy_cleanup>>;
using MultiPtr = std::unique_ptr<CURLM, FreeWith<curl_multi_cleanup>>;
using UrlPtr = std::unique_ptr<CURLU, FreeWith<curl_url_cleanup>>;

// transfer is what the callbacks of one fetch share with it; it lives on the
// fetching thread's stack and libcurl calls back only from that thread.
struct transfer {
  CURL* easy = nullptr;
  const platform::Context* ctx = nullptr;
  size_t maxBody = 0;
  std::string body;
  bool tooLarge = false;  // the body passed maxBody
  bool notOK = false;     // the final response is not a 200: its body is not read
};

size_t writeBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<transfer*>(userdata);
  size_t n = size * count;
  // libcurl does not hand over the bodies of redirects it follows, so the
  // response whose body arrives here is the final one; a status other than
  // 200 is an error whatever the body holds, so stop reading at once.
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    t->notOK = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (n > t->maxBody - t->body.size()) {
    t->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.append(data, n);
  return n;
}

int onProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<transfer*>(clientp)->ctx->Cancelled() ? 1 : 0;
}

platform::Error canceled() {
  return platform::Wrapf(platform::ErrCanceled, "directory fetch: {}", platform::ErrCanceled);
}

// describe turns a libcurl result into readable text: the generic reason
// and, when libcurl wrote one, its specific message.
std::string describe(CURLcode rc, const char* errbuf) {
  std::string text = curl_easy_strerror(rc);
  if (errbuf[0] != '\0') {
    text += " (";
    text += errbuf;
    text += ")";
  }
  return text;
}

bool hasHTTPSScheme(std::string_view url) {
  constexpr std::string_view https = "https://";
  if (url.size() < https.size()) {
    return false;
  }
  for (size_t i = 0; i < https.size(); i++) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != https[i]) {
      return false;
    }
  }
  return true;
}

// refusedScheme returns the scheme of the redirect that ended a fetch with
// rc for want of an allowed protocol, "" when it ended otherwise. libcurl
// blames itself for it ("not supported or disabled in libcurl"); it has
// moved on to the refused URL by then. Cut short: the server wrote it.
std::string refusedScheme(CURL* easy, CURLcode rc) {
  long hops = 0;
  const char* at = nullptr;
  if (rc != CURLE_UNSUPPORTED_PROTOCOL ||
      curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &hops) != CURLE_OK || hops == 0 ||
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &at) != CURLE_OK || at == nullptr) {
    return "";
  }
  std::string_view s(at);
  return std::string(s.substr(0, std::min(s.find(':'), size_t{16})));
}

// optionSetter applies options in order and returns the first failure.
class optionSetter {
 public:
  explicit optionSetter(CURL* easy) : easy(easy) {}
  template <class V>
  void Set(CURLoption opt, V value) {
    if (rc == CURLE_OK) {
      rc = curl_easy_setopt(easy, opt, value);
    }
  }
  CURLcode Result() const { return rc; }

 private:
  CURL* easy;
  CURLcode rc = CURLE_OK;
};

}  // namespace

platform::Error GlobalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) {
    return platform::Errorf("directory: initialise libcurl: {}", curl_easy_strerror(rc));
  }
  return platform::Error();
}

bool isZstdURL(std::string_view url) {
  return platform::HasSuffix(url.substr(0, url.find('?')), ".zst");
}

platform::Result<std::string> Get(const platform::Context& ctx, std::string_view url, bool insecure,
                                  const Limits& limits) {
  if (ctx.Cancelled()) {
    return canceled();
  }
  // libcurl takes the URL as a C string: an embedded NUL would silently
  // fetch a shorter URL than the one given.
  if (url.find('\0') != std::string_view::npos) {
    return platform::NewError("directory fetch: URL contains a NUL byte");
  }
  const std::string urlText(url);
  // libcurl's easy interface guesses a scheme for a URL without one (http,
  // or ftp for a host named ftp.*); a resolver URL must say which it is.
  // Parsing it here without guessing also names what is wrong with it.
  {
    UrlPtr parsed(curl_url());
    if (!parsed) {
      return platform::NewError("directory fetch: cannot create a URL parser");
    }
    CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, urlText.c_str(), 0);
    if (uc != CURLUE_OK) {
      return platform::Errorf("directory fetch: invalid URL: {}", curl_url_strerror(uc));
    }
  }

  // Declared before the handles, so they outlive them: libcurl may still
  // write to the error buffer while it cleans up.
  char errbuf[CURL_ERROR_SIZE] = {};
  transfer t;
  CurlPtr easy(curl_easy_init());
  if (!easy) {
    return platform::NewError("directory fetch: cannot create an HTTP client");
  }
  t.easy = easy.get();
  t.ctx = &ctx;
  t.maxBody = limits.maxBody;

  optionSetter opts(easy.get());
  opts.Set(CURLOPT_ERRORBUFFER, errbuf);
  opts.Set(CURLOPT_URL, urlText.c_str());
  opts.Set(CURLOPT_HTTPGET, 1L);
  // libcurl would otherwise use signals (SIGALRM) for name-lookup timeouts,
  // which is unsafe in a threaded program.
  opts.Set(CURLOPT_NOSIGNAL, 1L);
  opts.Set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  opts.Set(CURLOPT_FOLLOWLOCATION, 1L);
  opts.Set(CURLOPT_MAXREDIRS, maxRedirects);
  // Without these a URL or a redirect could reach file://, ftp:// or any
  // other protocol libcurl was built with.
  opts.Set(CURLOPT_PROTOCOLS_STR, "http,https");
  // A fetch begun over https stays on https: a redirect to http would let
  // anyone on the path choose the server and its key.
  opts.Set(CURLOPT_REDIR_PROTOCOLS_STR, hasHTTPSScheme(url) ? "https" : "http,https");
  opts.Set(CURLOPT_WRITEFUNCTION, writeBody);
  opts.Set(CURLOPT_WRITEDATA, &t);
  opts.Set(CURLOPT_NOPROGRESS, 0L);
  opts.Set(CURLOPT_XFERINFOFUNCTION, onProgress);
  opts.Set(CURLOPT_XFERINFODATA, &t);
  if (insecure && hasHTTPSScheme(url)) {
    opts.Set(CURLOPT_SSL_VERIFYPEER, 0L);
    opts.Set(CURLOPT_SSL_VERIFYHOST, 0L);
    // An empty proxy turns off the proxy variables of the environment.
    opts.Set(CURLOPT_PROXY, "");
  }
  if (opts.Result() != CURLE_OK) {
    return platform::Errorf("directory fetch: set up request: {}", describe(opts.Result(), errbuf));
  }

  MultiPtr multi(curl_multi_init());
  if (!multi) {
    return platform::NewError("directory fetch: cannot create an HTTP client");
  }
  CURLMcode mc = curl_multi_add_handle(multi.get(), easy.get());
  if (mc != CURLM_OK) {
    return platform::Errorf("directory fetch: {}", curl_multi_strerror(mc));
  }
  // Runs before multi and easy are freed (declared after them): libcurl
  // wants an easy handle detached before either is cleaned up.
  auto detach = platform::Defer([&] { curl_multi_remove_handle(multi.get(), easy.get()); });

  for (;;) {
    int running = 0;
    mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      return platform::Errorf("directory fetch: {}", curl_multi_strerror(mc));
    }
    if (running == 0) {
      break;
    }
    // libcurl shortens this wait to its own next deadline (the overall
    // timeout, connect retries); the limit here only caps one wait.
    curl_waitfd cancelFd{ctx.Fd(), CURL_WAIT_POLLIN, 0};
    mc = curl_multi_poll(multi.get(), &cancelFd, 1, 1000, nullptr);
    if (mc != CURLM_OK) {
      return platform::Errorf("directory fetch: {}", curl_multi_strerror(mc));
    }
    if (ctx.Cancelled()) {
      return canceled();
    }
  }

  CURLcode rc = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      rc = msg->data.result;
    }
  }
  if (ctx.Cancelled() || rc == CURLE_ABORTED_BY_CALLBACK) {
    return canceled();
  }
  if (rc == CURLE_OK || t.notOK) {
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      return platform::Errorf("directory fetch: HTTP {}", status);
    }
  }
  if (t.tooLarge) {
    return platform::Errorf("directory fetch: response body exceeds limit of {} bytes",
                            limits.maxBody);
  }
  if (std::string scheme = refusedScheme(easy.get(), rc); !scheme.empty()) {
    return platform::Errorf("directory fetch: redirect to {} refused: {}", scheme,
                            hasHTTPSScheme(url) ? "a fetch begun over https follows https only"
                                                : "only http and https are followed");
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return platform::WrapText(platform::ErrDeadlineExceeded,
                              "directory fetch: " + describe(rc, errbuf));
  }
  if (rc != CURLE_OK) {
    return platform::Errorf("directory fetch: {}", describe(rc, errbuf));
  }

  if (t.body.empty()) {
    return platform::NewError("directory fetch: empty response");
  }
  const char* contentType = nullptr;
  curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_TYPE, &contentType);
  bool zstd =
      isZstdURL(url) || (contentType != nullptr &&
                         std::string_view(contentType).find("zstd") != std::string_view::npos);
  if (zstd) {
    return decompressZstd(t.body);
  }
  return std::move(t.body);
}

}  // namespace directory::transfer
