#include "host/wire/serial.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace wire {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

void Fd::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

struct BaudEntry {
    int baud;
    speed_t speed;
};

constexpr BaudEntry kBauds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool speed_of(int baud, speed_t& speed) {
    for (const BaudEntry& e : kBauds) {
        if (e.baud == baud) {
            speed = e.speed;
            return true;
        }
    }
    return false;
}

[[noreturn]] void fail(const std::string& what, const char* doing) {
    throw SerialError(what + ": " + doing + ": " + std::strerror(errno));
}

void set_nonblocking(int fd, const std::string& what) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        fail(what, "cannot set non-blocking");
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) fail(what, "cannot set close-on-exec");
}

using Clock = std::chrono::steady_clock;

// The errno a read gives on a line that poll() reported hung up or failed
// (a pseudo-terminal whose other side went away gives EIO); 0 if none.
int hangup_error(int fd) {
    std::uint8_t byte;
    const ssize_t r = ::read(fd, &byte, 1);
    return r < 0 && errno != EAGAIN && errno != EWOULDBLOCK ? errno : 0;
}

int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

bool is_supported_baud(int baud) {
    speed_t speed;
    return speed_of(baud, speed);
}

const char* parity_name(Parity p) {
    switch (p) {
        case Parity::None: return "none";
        case Parity::Even: return "even";
        case Parity::Odd: return "odd";
    }
    return "none";
}

bool parse_parity(const std::string& text, Parity& out) {
    for (const Parity p : {Parity::None, Parity::Even, Parity::Odd})
        if (text == parity_name(p)) {
            out = p;
            return true;
        }
    return false;
}

std::string frame_format(const LineSettings& s) {
    const char parity = s.parity == Parity::Even ? 'E' : s.parity == Parity::Odd ? 'O' : 'N';
    return std::string("8") + parity + (s.stop_bits == 2 ? "2" : "1");
}

std::string frame_words(const LineSettings& s) {
    std::string words;
    if (s.parity != Parity::None) words = std::string("parity ") + parity_name(s.parity);
    if (s.stop_bits == 2) words += std::string(words.empty() ? "" : " and ") + "2 stop bits";
    return words.empty() ? "8N1" : words;
}

std::string unkept_frame(const LineSettings& asked, unsigned cflag) {
    LineSettings got = asked;
    got.parity = (cflag & PARENB) == 0   ? Parity::None
                 : (cflag & PARODD) != 0 ? Parity::Odd
                                         : Parity::Even;
    got.stop_bits = (cflag & CSTOPB) != 0 ? 2 : 1;
    LineSettings lost;
    if (got.parity != asked.parity) lost.parity = asked.parity;
    if (got.stop_bits != asked.stop_bits) lost.stop_bits = asked.stop_bits;
    if (lost.parity == Parity::None && lost.stop_bits == 1) return "";
    return frame_words(lost);
}

void set_raw(int fd, int baud, const std::string& what) {
    LineSettings settings;
    settings.baud = baud;
    set_raw(fd, settings, what);
}

namespace {

// A pseudo-terminal's slave side: major numbers 136 to 143 (Unix 98 ptys).
bool is_pseudo_terminal(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 &&
           major(st.st_rdev) <= 143;
}

// RTS up while sending and down after, no delays: what a two-wire adapter
// whose driver switches the transmitter needs.
void set_rs485(int fd, const std::string& what) {
    serial_rs485 rs{};
    rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    if (::ioctl(fd, TIOCSRS485, &rs) == 0) return;
    if (errno == ENOTTY || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS)
        throw LineUnusable(what + ": --rs485: the driver of this port has no RS-485 mode (" +
                           std::strerror(errno) + "); leave --rs485 out for an adapter that "
                           "switches its transmitter itself");
    fail(what, "cannot turn on RS-485 mode");
}

}  // namespace

void set_raw(int fd, const LineSettings& settings, const std::string& what) {
    speed_t speed;
    if (!speed_of(settings.baud, speed))
        throw LineUnusable(what + ": unsupported line speed " + std::to_string(settings.baud));
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        if (errno == ENOTTY || errno == EINVAL) throw LineUnusable(what + ": not a serial line");
        fail(what, "cannot read line settings");
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | PARODD | CRTSCTS);
    if (settings.parity != Parity::None) tio.c_cflag |= PARENB;
    if (settings.parity == Parity::Odd) tio.c_cflag |= PARODD;
    if (settings.stop_bits == 2) tio.c_cflag |= CSTOPB;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With VMIN 1 a non-blocking read of an empty line fails with EAGAIN;
    // with 0 it would return 0, which could not be told from a hang-up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0)
        throw LineUnusable(what + ": cannot set line speed " + std::to_string(settings.baud) + ": " +
                           std::strerror(errno));
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        if (errno != EINVAL) fail(what, "cannot set line settings");
        // EINVAL does not say which setting: the speed alone in 8N1 tells.
        termios plain = tio;
        plain.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | PARODD);
        const bool frame = frame_format(settings) != "8N1" && tcsetattr(fd, TCSANOW, &plain) == 0;
        throw LineUnusable(what + ": the line refuses " +
                           (frame ? frame_words(settings) + " at speed " : std::string("speed ")) +
                           std::to_string(settings.baud) +
                           (frame ? "; its adapter cannot frame so: set the units to 8N1 and leave "
                                    "--parity and --stop-bits out"
                                  : "; choose a speed the adapter and the units have"));
    }
    // A driver may also take settings it cannot keep and quietly drop them.
    // A pseudo-terminal drops the parity always: it frames no bits anyway.
    termios kept{};
    if (!is_pseudo_terminal(fd) && tcgetattr(fd, &kept) == 0) {
        const std::string dropped = unkept_frame(settings, kept.c_cflag);
        if (!dropped.empty())
            throw LineUnusable(what + ": the line does not keep " + dropped +
                               "; its adapter cannot frame so: set the units to 8N1 and leave "
                               "--parity and --stop-bits out");
    }
    if (settings.rs485) set_rs485(fd, what);
}

ExclusiveLine::ExclusiveLine(const std::string& path, int baud)
    : ExclusiveLine(path, LineSettings{baud, Parity::None, 1, false}) {}

ExclusiveLine::ExclusiveLine(const std::string& path, const LineSettings& settings) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISCHR(st.st_mode))
        throw LineUnusable(path + ": not a character device");
    Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == EBUSY) throw LineInUse(path + ": in use by another program");
        if (errno == EACCES || errno == EPERM)
            throw AccessDenied(path + ": cannot open: " + std::strerror(errno));
        fail(path, "cannot open");
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) throw LineInUse(path + ": in use by another program");
        fail(path, "cannot lock");
    }
    set_raw(fd.get(), settings, path);
    if (::ioctl(fd.get(), TIOCEXCL) != 0) fail(path, "cannot take the line exclusively");
    fd_ = std::move(fd);
}

ExclusiveLine& ExclusiveLine::operator=(ExclusiveLine&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::move(other.fd_);
    }
    return *this;
}

void ExclusiveLine::close() {
    if (!fd_) return;
    ::ioctl(fd_.get(), TIOCNXCL);
    fd_.close();
}

std::string line_error_text(int error) {
    if (error == 0) return "hung up";
    return std::strerror(error);
}

PtyPair open_pty(int baud) {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        fail("pseudo-terminal", "cannot open");
    PtyPair pair{Fd(master), Fd(slave), {}};
    char name[256];
    if (ttyname_r(slave, name, sizeof name) != 0) fail("pseudo-terminal", "cannot name the slave");
    pair.slave_path = name;
    set_raw(slave, baud, pair.slave_path);
    set_nonblocking(master, "pseudo-terminal master");
    set_nonblocking(slave, pair.slave_path);
    return pair;
}

bool write_all(int fd, const std::uint8_t* bytes, std::size_t n, int timeout_ms, int* error) {
    const auto failed = [error](int e) {
        if (error != nullptr) *error = e;
        return false;
    };
    // The time starts when the line first makes the write wait: a line
    // that takes the bytes at once asks for no clock.
    Clock::time_point deadline{};
    bool waited = false;
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, bytes + done, n - done);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return failed(errno);
        if (!waited) {
            deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
            waited = true;
        }
        pollfd p{fd, POLLOUT, 0};
        const int left = remaining_ms(deadline);
        if (left == 0) return failed(ETIMEDOUT);
        const int r = ::poll(&p, 1, left);
        if (r < 0 && errno != EINTR) return failed(errno);
        if (r > 0 && (p.revents & POLLNVAL) != 0) return failed(EBADF);
        if (r > 0 && (p.revents & (POLLERR | POLLHUP)) != 0) return failed(hangup_error(fd));
    }
    return true;
}

// A signal, or a wake-up with nothing to read after all, ends the wait
// early: the caller looks at why it was woken and decides whether to wait
// on. The wait comes first: a caller reads when it expects bytes that have
// not come yet (the answer to what it just wrote, the rest of a frame), so
// a read first would mostly find nothing and cost a call for it.
ReadResult read_some(int fd, std::uint8_t* buf, std::size_t cap, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, std::max(timeout_ms, 0));
    if (n < 0) return errno == EINTR ? ReadResult{ReadStatus::Timeout, 0} : ReadResult{ReadStatus::Closed, 0, errno};
    if (n == 0) return {ReadStatus::Timeout, 0};
    if ((p.revents & POLLIN) == 0) return {ReadStatus::Closed, 0, hangup_error(fd)};
    const ssize_t r = ::read(fd, buf, cap);
    if (r > 0) return {ReadStatus::Data, static_cast<std::size_t>(r)};
    if (r == 0) return {ReadStatus::Closed, 0, 0};
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return {ReadStatus::Timeout, 0};
    return {ReadStatus::Closed, 0, errno};
}

std::size_t drain_input(int fd, std::uint8_t* buf, std::size_t cap) {
    std::size_t total = 0;
    while (total < cap) {
        const ssize_t r = ::read(fd, buf + total, cap - total);
        if (r > 0) {
            total += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        break;
    }
    return total;
}

}  // namespace wire
