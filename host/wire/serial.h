// Serial lines for the host tool and the unit simulator: a real port or a
// pseudo-terminal pair, in raw mode (8 data bits, no echo, no line editing,
// no flow control) at a given line speed, parity and stop bits (8N1 unless
// asked otherwise), with the kernel's RS-485 mode on adapters that need it.
//
// Descriptors are non-blocking; reads and writes wait with poll() up to a
// timeout, so neither program can hang on a silent or stuck line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace wire {

// A line that cannot be opened or set up; what() is one line naming it.
class SerialError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An owned file descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void close();

private:
    int fd_ = -1;
};

// A line that can never work as given, however long one waits: a path that
// is not a character device, a device that is not a serial line, a speed
// the line refuses, an RS-485 mode its driver lacks. Anything else (a port missing, held by another program,
// failing) may come right.
class LineUnusable : public SerialError {
public:
    using SerialError::SerialError;
};

// The system refused this user the port (EACCES, EPERM): a line that comes
// right once the user may have it.
class AccessDenied : public SerialError {
public:
    using SerialError::SerialError;
};

// True for the line speeds that termios can set (50 to 4000000 baud).
bool is_supported_baud(int baud);

enum class Parity { None, Even, Odd };

// "none", "even", "odd".
const char* parity_name(Parity p);
// The parity named so; false for anything else.
bool parse_parity(const std::string& text, Parity& out);

// How a line is framed: always 8 data bits.
struct LineSettings {
    int baud = 19200;
    Parity parity = Parity::None;
    int stop_bits = 1;  // 1 or 2
    // The kernel's RS-485 mode (TIOCSRS485): RTS raised while sending.
    bool rs485 = false;
};

// "8N1", "8E2", ...
std::string frame_format(const LineSettings& s);
// The frame beyond 8N1 in words, as a refusal names it: "parity even",
// "2 stop bits", "parity odd and 2 stop bits"; "8N1" for none.
std::string frame_words(const LineSettings& s);
// What of the parity and stop bits `asked` sets that a terminal's c_cflag
// read back after setting it lacks, in frame_words()'s words; "" when it
// kept them.
std::string unkept_frame(const LineSettings& asked, unsigned cflag);

// Puts a terminal into raw mode at `baud`, 8N1; throws SerialError (LineUnusable
// when it is no terminal, refuses the speed or the frame, naming which).
void set_raw(int fd, int baud, const std::string& what);
// The same with the parity, stop bits and RS-485 mode of `settings`.
void set_raw(int fd, const LineSettings& settings, const std::string& what);

// A line another program holds; what() names the port.
class LineInUse : public SerialError {
public:
    using SerialError::SerialError;
};

// A serial port held by this program alone: an exclusive flock() on the open
// descriptor keeps out every program that locks its line too (whoever else
// runs this code), and TIOCEXCL keeps out any other open by an unprivileged
// program. Both end with the line; TIOCEXCL is cleared then, since it would
// outlive this program on a terminal that someone else holds open (the
// simulator keeps its pseudo-terminal's slave side open between clients).
class ExclusiveLine {
public:
    ExclusiveLine() = default;
    // Throws LineInUse when another program holds the line, LineUnusable
    // when it can never work, SerialError for anything else.
    ExclusiveLine(const std::string& path, int baud);
    ExclusiveLine(const std::string& path, const LineSettings& settings);
    ~ExclusiveLine() { close(); }
    ExclusiveLine(ExclusiveLine&& other) noexcept = default;
    ExclusiveLine& operator=(ExclusiveLine&& other) noexcept;
    ExclusiveLine(const ExclusiveLine&) = delete;
    ExclusiveLine& operator=(const ExclusiveLine&) = delete;

    int get() const { return fd_.get(); }
    explicit operator bool() const { return static_cast<bool>(fd_); }
    void close();

private:
    Fd fd_;
};

struct PtyPair {
    Fd master;               // the side a simulated unit serves
    Fd slave;                // kept open so the line stays up between clients
    std::string slave_path;  // what a serial tool opens
};

// A fresh pseudo-terminal pair, both sides raw at `baud`; throws SerialError.
PtyPair open_pty(int baud);

// Writes all bytes, waiting up to timeout_ms in total for the line to take
// them. False on an error, a hang-up or a timeout; `error`, if given, is then
// set to the errno of the failure (0 for a hang-up, ETIMEDOUT for a timeout).
bool write_all(int fd, const std::uint8_t* bytes, std::size_t n, int timeout_ms,
               int* error = nullptr);

enum class ReadStatus { Data, Timeout, Closed };

struct ReadResult {
    ReadStatus status;
    std::size_t count;  // bytes read, for Data
    int error = 0;      // for Closed: the errno of the failure, 0 for a hang-up
};

// What a Closed read or a failed write means, for a person: the system's
// text for `error`, or "hung up".
std::string line_error_text(int error);

// Waits up to timeout_ms for bytes and reads what is there (at most cap).
// Timeout also when woken early, by a signal or with nothing to read after
// all. Closed: the line hung up or failed; the caller decides whether to
// wait.
ReadResult read_some(int fd, std::uint8_t* buf, std::size_t cap, int timeout_ms);

// Reads what is waiting on the line into buf[0 .. cap-1], no more, so that a
// line that never falls silent cannot hold the caller; returns the count.
std::size_t drain_input(int fd, std::uint8_t* buf, std::size_t cap);

}  // namespace wire
