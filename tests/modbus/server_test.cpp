// The Modbus server on 127.0.0.1 in process, with libmodbus as its client:
// reads of a sink's snapshot, and the bounds (a header that is no Modbus
// TCP, a request never finished, an idle client, the connection limit).
#include "host/modbus/server.h"

#include "host/modbus/map.h"
#include "tests/support/wait.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace tool::modbus {
namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool wait_until(std::chrono::milliseconds limit, Pred&& pred) {
    return test_support::poll_until(pred, limit, 10ms);
}

// A raw TCP connection to the server.
int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// Whether the server closed `fd`: a read that ends it.
bool closed_by_server(int fd) {
    char c;
    return recv(fd, &c, 1, 0) == 0;
}

class ModbusServer : public ::testing::Test {
protected:
    void start(ServerLimits limits = {}) {
        server_ = std::make_unique<Server>(sink_, Service(register_map(), false),
                                           ListenAddress{"127.0.0.1", 0}, limits);
        port_ = server_->start();
    }
    modbus_t* client() {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", port_);
        modbus_set_slave(ctx, 1);
        modbus_set_response_timeout(ctx, 5, 0);
        if (modbus_connect(ctx) != 0) ADD_FAILURE() << "cannot connect";
        return ctx;
    }

    UnitInfo info_{1, "", "/dev/ttyS0"};
    ModbusSink sink_{{{&info_, 1, nullptr}}};
    std::unique_ptr<Server> server_;
    int port_ = 0;
};

TEST_F(ModbusServer, AnswersFromTheSnapshotAndCountsExceptions) {
    start();
    RoundEvent round;
    round.outcome = RoundEvent::Published;
    sink_.round(Stamp::now(&info_), round);
    sink_.round_end();
    modbus_t* ctx = client();
    std::uint16_t words[2] = {};
    ASSERT_EQ(modbus_read_input_registers(ctx, 0, 2, words), 2) << modbus_strerror(errno);
    EXPECT_EQ(words[0], 1) << "up";
    EXPECT_EQ(modbus_read_input_registers(ctx, 37, 2, words), -1);
    EXPECT_EQ(errno, EMBXILADD);
    modbus_set_slave(ctx, 9);
    EXPECT_EQ(modbus_read_input_registers(ctx, 0, 1, words), -1);
    EXPECT_EQ(errno, EMBXGTAR);
    modbus_close(ctx);
    modbus_free(ctx);
    const ServerCounts c = server_->counts();
    EXPECT_EQ(c.requests, 3u);
    EXPECT_EQ(c.exceptions[exception_index(kIllegalDataAddress)], 1u);
    EXPECT_EQ(c.exceptions[exception_index(kGatewayTargetFailed)], 1u);
}

TEST_F(ModbusServer, AStreamThatIsNoModbusIsClosedAndCounted) {
    start();
    const int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    const char get[] = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_GT(send(fd, get, sizeof get - 1, 0), 0);
    EXPECT_TRUE(closed_by_server(fd));
    close(fd);
    EXPECT_TRUE(wait_until(2s, [&] { return server_->counts().malformed == 1; }));
}

TEST_F(ModbusServer, ARequestNeverFinishedAndASilentClientAreClosed) {
    ServerLimits limits;
    limits.request = 200ms;
    limits.idle = 400ms;
    start(limits);
    const int half = connect_to(port_);
    const int silent = connect_to(port_);
    ASSERT_GE(half, 0);
    ASSERT_GE(silent, 0);
    const std::uint8_t head[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x04};
    ASSERT_GT(send(half, head, sizeof head, 0), 0);
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_TRUE(closed_by_server(half));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 400ms)
        << "the request deadline, not the idle time";
    EXPECT_TRUE(closed_by_server(silent));
    close(half);
    close(silent);
    EXPECT_TRUE(wait_until(
        2s, [&] { return server_->counts().timed_out == 2 && server_->counts().clients == 0; }));
}

TEST_F(ModbusServer, ANewClientOverTheLimitClosesTheOneIdleLongest) {
    // The server's clock is the test's: the first client is left idle past
    // the second a client is spared without the test waiting for it.
    std::atomic<long long> later_ms{0};
    ServerLimits limits;
    limits.max_clients = 2;
    limits.clock = [&later_ms] {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(later_ms.load());
    };
    start(limits);
    modbus_t* old = client();
    ASSERT_TRUE(wait_until(2s, [&] { return server_->counts().clients == 1; }));
    later_ms = 1100;
    modbus_t* busy = client();
    std::uint16_t w = 0;
    ASSERT_EQ(modbus_read_input_registers(busy, 0, 1, &w), 1);
    modbus_t* fresh = client();
    ASSERT_EQ(modbus_read_input_registers(fresh, 0, 1, &w), 1);
    EXPECT_EQ(modbus_read_input_registers(busy, 0, 1, &w), 1) << "the busy client stays";
    EXPECT_EQ(modbus_read_input_registers(old, 0, 1, &w), -1) << "the idle one went";
    EXPECT_EQ(server_->counts().evicted, 1u);
    for (modbus_t* ctx : {old, busy, fresh}) {
        modbus_close(ctx);
        modbus_free(ctx);
    }
}

}  // namespace
}  // namespace tool::modbus
