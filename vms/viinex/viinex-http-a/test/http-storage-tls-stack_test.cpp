// The request coroutine's 128 KiB stack: how much of it a TLS handshake
// takes, and what lies below it when the completion handler (foreign code:
// a Python callback through ctypes) runs on it.
//
// The exchange runs its handshake inside the request coroutine. Here the same
// handshake (the client settings of the exchange: TLS 1.2 or newer, the chain
// verified, SNI and the host name checked) runs in a coroutine whose stack is
// painted with a pattern before it starts; what the pattern no longer covers
// afterwards is the deepest the stack went. Measured: under 5 KiB. The
// coroutine's stack carries the start of the handshake (the client hello);
// the steps after each read, certificate checks included, run in completion
// handlers on the stack of the thread that runs the loop, and the coroutine
// resumes only when the handshake is over.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/context/stack_context.hpp>

#include <tarn/support/viinex/http/storage.h>
#include <tarn/testing/export_bodies.h>
#include <tarn/testing/loopback_server.h>
#include <tarn/testing/scratch.h>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t kStackSize = 128 * 1024;  // a request coroutine's stack
constexpr unsigned char kPaint = 0xA5;

// A stack allocator for spawn that paints the stack and, when the coroutine
// is done with it, records how deep it was used.
class painted_stack {
 public:
  explicit painted_stack(std::shared_ptr<std::size_t> aDeepest) : deepest_(std::move(aDeepest)) {}
  boost::context::stack_context allocate() {
    void* memory = std::malloc(kStackSize);
    if (memory == nullptr) throw std::bad_alloc();
    std::memset(memory, kPaint, kStackSize);
    boost::context::stack_context context;
    context.size = kStackSize;
    context.sp = static_cast<char*>(memory) + kStackSize;
    return context;
  }
  void deallocate(boost::context::stack_context& aContext) {
    auto* bottom = static_cast<unsigned char*>(aContext.sp) - aContext.size;
    std::size_t untouched = 0;
    while (untouched < aContext.size && bottom[untouched] == kPaint) ++untouched;
    *deepest_ = aContext.size - untouched;
    std::free(bottom);
  }

 private:
  std::shared_ptr<std::size_t> deepest_;
};

std::string _T_BuildDir() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : exe.parent_path().parent_path().string();
}

TEST(TlsHandshakeStack, LeavesMoreThanHalfTheCoroutineStackFree) {
  char pattern[] = "/tmp/tarn-tls-stack-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string certs = pattern;
  const std::string script = _T_BuildDir() + "/share/vms-sim-testing/make-test-certs.sh";
  ASSERT_EQ(std::system(("sh " + script + " " + certs).c_str()), 0) << script;

  // The server: one handshake on a thread of its own.
  asio::io_context serverIoc;
  asio::ssl::context serverContext(asio::ssl::context::tls_server);
  serverContext.use_certificate_chain_file(certs + "/good.pem");
  serverContext.use_private_key_file(certs + "/good.key", asio::ssl::context::pem);
  tcp::acceptor acceptor(serverIoc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short port = acceptor.local_endpoint().port();
  std::thread server([&] {
    asio::ssl::stream<tcp::socket> peer(serverIoc, serverContext);
    boost::system::error_code ignored;
    acceptor.accept(peer.next_layer(), ignored);
    peer.handshake(asio::ssl::stream_base::server, ignored);
    peer.shutdown(ignored);
  });

  // The client, as the exchange sets it up, in a painted coroutine.
  asio::io_context ioc;
  asio::ssl::context context(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  context.load_verify_file(certs + "/ca.pem");
  context.set_verify_mode(asio::ssl::verify_peer);
  auto deepest = std::make_shared<std::size_t>(0);
  boost::system::error_code handshake;
  asio::spawn(
      ioc, std::allocator_arg, painted_stack(deepest),
      [&](asio::yield_context aYield) {
        boost::beast::tcp_stream stream(ioc);
        boost::system::error_code error;
        stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), aYield[error]);
        if (error) {
          handshake = error;
          return;
        }
        asio::ssl::stream<boost::beast::tcp_stream&> tls(stream, context);
        SSL_set_tlsext_host_name(tls.native_handle(), "localhost");
        SSL_set1_host(tls.native_handle(), "localhost");
        tls.async_handshake(asio::ssl::stream_base::client, aYield[handshake]);
      },
      [](std::exception_ptr aError) {
        if (aError) std::rethrow_exception(aError);
      });
  ioc.run();
  server.join();
  std::filesystem::remove_all(certs);

  ASSERT_FALSE(handshake) << handshake.message();
  std::printf("TLS handshake: deepest stack use %zu of %zu bytes\n", *deepest, kStackSize);
  ASSERT_GT(*deepest, 0u);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own frames and redzones make the figure theirs, not ours.
#else
  EXPECT_LT(*deepest, kStackSize / 2);
#endif
}

// The lines of /proc/self/maps around aAddress: the mapping that holds it and
// the one that ends where it starts ("" when none does).
struct mapping_around {
  bool found_ = false;
  uintptr_t start_ = 0;
  std::string below_perms_;
};

mapping_around _T_MappingAround(uintptr_t aAddress) {
  mapping_around around;
  std::ifstream maps("/proc/self/maps");
  std::string line, prevPerms;
  uintptr_t prevEnd = 0;
  while (std::getline(maps, line)) {
    uintptr_t start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &start, &end, perms) != 3) continue;
    if (aAddress >= start && aAddress < end) {
      around.found_ = true;
      around.start_ = start;
      if (prevEnd == start) around.below_perms_ = prevPerms;
      return around;
    }
    prevEnd = end;
    prevPerms = perms;
  }
  return around;
}

// The completion handler runs on the request coroutine's stack. Whatever it
// runs (a Python callback, a finalizer the garbage collector picks) must stop
// at a guard page if it needs more than the stack has, never go on writing
// over the memory below it.
TEST(RequestCoroutineStack, EndsInAGuardPageWhereTheHandlerRuns) {
  const std::string video = Tarn::Testing::Fixture__VideoBytes(4096);
  const std::string body = Tarn::Testing::Fixture__Multipart(
      "b0undary", video,
      Tarn::Testing::Fixture__Summary(static_cast<uint32_t>(video.size()), 64, 48, "2024-01-02T03:04:05.000Z",
                                "2024-01-02T03:05:05.000Z"));
  Tarn::Testing::loopback_server server([&](const std::string&) {
    Tarn::Testing::scripted_reply reply;
    reply.pieces_.push_back(
        "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=b0undary\r\nTransfer-Encoding: chunked\r\n\r\n" +
        Tarn::Testing::Fixture__Chunked(body, 4096));
    return reply;
  });
  Tarn::Testing::scratch_dir dir("tarn-stack-guard");

  std::mutex mutex;
  std::condition_variable cv;
  bool called = false;
  Tarn::stat_t status = Tarn::kS_FAIL;
  uintptr_t local = 0;
  mapping_around around;
  auto client = Tarn::Support::Viinex::StorageClient__Create(1);
  client->start();
  client->loadVideoAsync(server.url("/cam"), dir.file("guard.mp4"), 1, 2, 60,
                         [&](Tarn::stat_t aStat, const Tarn::Support::Viinex::video_info*) {
                           // The frame, not a local: AddressSanitizer may keep
                           // locals on a stack of its own.
                           const uintptr_t address = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
                           const mapping_around found = _T_MappingAround(address);
                           std::lock_guard<std::mutex> lock(mutex);
                           status = aStat;
                           local = address;
                           around = found;
                           called = true;
                           cv.notify_all();
                         });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return called; }));
  }
  client->stop();

  EXPECT_EQ(status, Tarn::kS_DONE);
  ASSERT_TRUE(around.found_);
  // Right below the stack's mapping, a page nobody may touch ...
  EXPECT_EQ(around.below_perms_, "---p");
  // ... and that mapping is the coroutine's stack, not a larger one (a
  // thread's) that happens to hold it.
  EXPECT_LE(local - around.start_, kStackSize);
}

}  // namespace
