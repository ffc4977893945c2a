#include "core/http_client.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>
#include <mutex>

namespace tovo {

namespace {

// libcurl and the thirty-odd libraries behind it are loaded on the first request instead of at
// start-up: most commands never make one, and loading them costs more than the rest of a
// short command's run.
struct CurlApi {
  bool loaded = false;
  std::string loadError;
  CURLcode (*globalInit)(long) = nullptr;
  CURL* (*easyInit)() = nullptr;
  CURLcode (*setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*perform)(CURL*) = nullptr;
  CURLcode (*getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*strerror)(CURLcode) = nullptr;
  void (*cleanup)(CURL*) = nullptr;
  curl_slist* (*slistAppend)(curl_slist*, const char*) = nullptr;
  void (*slistFree)(curl_slist*) = nullptr;
};

template <typename Fn> bool bindSymbol(void* lib, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(::dlsym(lib, name));
  return fn != nullptr;
}

const CurlApi& curlApi() {
  static const CurlApi api = [] {
    CurlApi a;
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      a.loadError = std::string("could not load libcurl: ") + (why ? why : "unknown error");
      return a;
    }
    a.loaded =
        bindSymbol(lib, "curl_global_init", a.globalInit) && bindSymbol(lib, "curl_easy_init", a.easyInit) &&
        bindSymbol(lib, "curl_easy_setopt", a.setopt) && bindSymbol(lib, "curl_easy_perform", a.perform) &&
        bindSymbol(lib, "curl_easy_getinfo", a.getinfo) &&
        bindSymbol(lib, "curl_easy_strerror", a.strerror) &&
        bindSymbol(lib, "curl_easy_cleanup", a.cleanup) &&
        bindSymbol(lib, "curl_slist_append", a.slistAppend) &&
        bindSymbol(lib, "curl_slist_free_all", a.slistFree);
    if (!a.loaded)
      a.loadError = "could not load libcurl: missing functions";
    else
      a.globalInit(CURL_GLOBAL_DEFAULT);
    return a;
  }();
  return api;
}

// Owners of libcurl's handles, freed through the loaded library on every path. (CURL is void,
// so each handle kind has its own deleter.)
struct CurlEasyCleanup {
  void operator()(CURL* curl) const noexcept { curlApi().cleanup(curl); }
};
struct CurlSlistFree {
  void operator()(curl_slist* list) const noexcept { curlApi().slistFree(list); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;
using CurlHeaders = std::unique_ptr<curl_slist, CurlSlistFree>;

size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

} // namespace

HttpResponse httpRequest(const HttpRequest& request) {
  const CurlApi& api = curlApi();
  HttpResponse response;
  if (!api.loaded) {
    response.error = api.loadError;
    return response;
  }
  const CurlEasy handle(api.easyInit());
  if (!handle) {
    response.error = "could not create an HTTP client";
    return response;
  }
  CURL* const curl = handle.get();
  CurlHeaders headers;
  for (const auto& [name, value] : request.headers) {
    // Appending keeps the list's head (a failed append gives null and leaves the list as it was),
    // so only the first node is taken over.
    curl_slist* head = api.slistAppend(headers.get(), (name + ": " + value).c_str());
    if (!headers) headers.reset(head);
  }
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  api.setopt(curl, CURLOPT_URL, request.url.c_str());
  api.setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") api.setopt(curl, CURLOPT_NOBODY, 1L);
  if (request.body) {
    api.setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    api.setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  api.setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  api.setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  api.setopt(curl, CURLOPT_WRITEDATA, &response.body);
  api.setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  api.setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api.setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  api.setopt(curl, CURLOPT_MAXREDIRS, 5L);
  api.setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  api.setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  if (request.timeoutMs > 0) api.setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeoutMs));
  const CURLcode rc = api.perform(curl);
  if (rc == CURLE_OK) {
    api.getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  } else {
    response.error = errorBuffer[0] ? std::string(errorBuffer) : std::string(api.strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT)
      response.error = "request timed out after " + std::to_string(request.timeoutMs) + " ms";
    response.body.clear();
  }
  return response;
}

} // namespace tovo
