/*
 * Turns the YAML file behind --web-config into a WebConfig, and later tests a password against one
 * of its hashes. read_web_config() makes one Reader per file; that loads the whole text within a
 * bound, has libyaml build a node tree from it, and walks each mapping through members() with a
 * callback per key. The callbacks for the two sections fill the same WebConfig, reading the PEM
 * files and trying each hash as they go. The first mistake throws WebConfigError, so a caller gets
 * a fully checked configuration or none.
 */
#include "host/http/web_config.h"

#include "host/common/text.h"

#include <crypt.h>
#include <gnutls/gnutls.h>
#include <yaml.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace tool {

namespace {

// The bound handed to shown() wherever a key, a user name or a parser message is quoted in an
// error.
constexpr std::size_t kShown = 64;

// A whole regular file of at most `max` bytes; `what` names it in errors.
std::string read_bounded(const std::string& path, std::size_t max, const std::string& what) {
    // The file type is known only after the open, so the open itself must not hang or have side
    // effects: O_NONBLOCK keeps a FIFO from waiting for a writer, O_NOCTTY keeps a terminal from
    // becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw WebConfigError(what + " " + path + ": " + std::strerror(errno));
    // Closes the descriptor on every way out, the throws below included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw WebConfigError(what + " " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw WebConfigError(what + " " + path + ": not a regular file");
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw WebConfigError(what + " " + path + ": " + std::strerror(errno));
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
        // Tested after the append, so `text` exceeds `max` by one buffer at most. With max 65536,
        // sixteen full reads pass and one further byte throws.
        if (text.size() > max)
            throw WebConfigError(what + " " + path + ": larger than " + std::to_string(max) + " bytes");
    }
}

// Owns the libyaml tree. `loaded` is set only after a successful load, so the destructor never
// deletes a tree that was not built.
struct Document {
    yaml_document_t doc{};
    bool loaded = false;
    ~Document() {
        if (loaded) yaml_document_delete(&doc);
    }
};

// Node pointers lead into doc_ and are good only while the Reader lives. Call read() once per
// Reader: a second load would overwrite doc_ without freeing the first tree.
class Reader {
public:
    Reader(std::string path) : path_(std::move(path)) {}

    // libyaml counts lines from 0, hence the + 1. A null node leaves the line out of the message.
    [[noreturn]] void fail(const yaml_node_t* at, const std::string& why) const {
        std::string where;
        if (at != nullptr) where = "line " + std::to_string(at->start_mark.line + 1) + ": ";
        throw WebConfigError("--web-config " + path_ + ": " + where + why);
    }

    yaml_node_t* node(int index) { return yaml_document_get_node(&doc_.doc, index); }

    // Takes the length libyaml gives instead of looking for a NUL. The tag is not looked at, so a
    // plain 123 is the text "123".
    std::string scalar(yaml_node_t* n, const std::string& what) {
        if (n == nullptr || n->type != YAML_SCALAR_NODE) fail(n, what + ": must be a text");
        return std::string(reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length);
    }

    // The members of a mapping, each key once, in order.
    template <class F>
    void members(yaml_node_t* map, const std::string& what, F each) {
        if (map == nullptr || map->type != YAML_MAPPING_NODE) fail(map, what + ": must be a mapping");
        std::set<std::string> seen;
        for (yaml_node_pair_t* p = map->data.mapping.pairs.start; p < map->data.mapping.pairs.top; ++p) {
            yaml_node_t* k = node(p->key);
            const std::string key = scalar(k, what + ": a key");
            // libyaml accepts a repeated key, so the doubles are caught here, before `each` sees
            // the second one.
            if (!seen.insert(key).second) fail(k, what + ": " + shown(key, kShown) + " given twice");
            each(k, key, node(p->value));
        }
    }

    WebConfig read() {
        const std::string text = read_bounded(path_, kMaxWebConfig, "--web-config");
        yaml_parser_t parser;
        if (yaml_parser_initialize(&parser) == 0) fail(nullptr, "out of memory");
        // The parser keeps a pointer to the text and does not copy it, so `text` must outlive the
        // load.
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
        const bool ok = yaml_parser_load(&parser, &doc_.doc) != 0;
        doc_.loaded = ok;
        // Message and line are copied out first, because yaml_parser_delete() clears the parser.
        const std::string problem = parser.problem != nullptr ? parser.problem : "";
        const std::size_t line = parser.problem_mark.line + 1;
        yaml_parser_delete(&parser);
        if (!ok)
            throw WebConfigError("--web-config " + path_ + ": line " + std::to_string(line) +
                                 ": not YAML: " + shown(problem, kShown));
        WebConfig c;
        yaml_node_t* root = yaml_document_get_root_node(&doc_.doc);
        if (root == nullptr) return c;  // an empty file asks for nothing
        // The folder with its slash: "conf/web.yml" gives "conf/", and a bare "web.yml" gives "",
        // which leaves relative names to the working directory.
        const std::string dir = path_.find('/') == std::string::npos
                                    ? std::string()
                                    : path_.substr(0, path_.rfind('/') + 1);
        // Sections are handled in file order, so an unreadable certificate is reported before an
        // unknown key further down.
        members(root, "the file", [&](yaml_node_t* k, const std::string& key, yaml_node_t* v) {
            if (key == "tls_server_config") {
                tls(v, dir, c);
            } else if (key == "basic_auth_users") {
                // A key with nothing after it is an empty scalar in libyaml. It means no users
                // here; members() would refuse it as not a mapping.
                if (v->type == YAML_SCALAR_NODE && v->data.scalar.length == 0) return;
                users(v, c);
            } else if (key == "http_server_config") {
                fail(k, "http_server_config is not served here (HTTP/1.1 only, no extra headers)");
            } else {
                fail(k, "unknown key " + shown(key, kShown) +
                            " (give tls_server_config and basic_auth_users)");
            }
        });
        return c;
    }

private:
    // Collects both names before opening either file, so the two keys may come in any order.
    void tls(yaml_node_t* v, const std::string& dir, WebConfig& c) {
        std::string cert, key;
        const yaml_node_t* at = v;
        members(v, "tls_server_config", [&](yaml_node_t* k, const std::string& name, yaml_node_t* value) {
            if (name == "cert_file") {
                cert = scalar(value, "tls_server_config: cert_file");
            } else if (name == "key_file") {
                key = scalar(value, "tls_server_config: key_file");
            } else if (name == "client_auth_type" || name == "client_ca_file" || name == "cipher_suites" ||
                       name == "curve_preferences" || name == "min_version" || name == "max_version" ||
                       name == "prefer_server_cipher_suites" || name == "client_allowed_sans" ||
                       name == "cert" || name == "key") {
                fail(k, "tls_server_config: " + name +
                            " is not supported here (give cert_file and key_file only)");
            } else {
                fail(k, "tls_server_config: unknown key " + shown(name, kShown));
            }
        });
        // An empty name counts as missing. This also lets resolve() read p[0] as a real character.
        if (cert.empty() || key.empty())
            fail(at, "tls_server_config: give both cert_file and key_file");
        // With dir "conf/", "server.crt" becomes "conf/server.crt"; "/etc/server.crt" stays as it
        // is.
        const auto resolve = [&](const std::string& p) { return p[0] == '/' ? p : dir + p; };
        // Starts with "--web-config", which read_web_config() looks for before it adds a prefix of
        // its own.
        const std::string where = "--web-config " + path_ + ": tls_server_config:";
        c.cert_pem = read_bounded(resolve(cert), kMaxPemFile, where + " cert_file");
        c.key_pem = read_bounded(resolve(key), kMaxPemFile, where + " key_file");
        check_pair(c, where);
    }

    // Loads the pair the way the server will, so a wrong file is named now
    // rather than as a server that does not start.
    static void check_pair(const WebConfig& c, const std::string& where) {
        gnutls_certificate_credentials_t cred = nullptr;
        if (gnutls_certificate_allocate_credentials(&cred) != GNUTLS_E_SUCCESS)
            throw WebConfigError(where + " out of memory");
        // gnutls_datum_t has no const form, hence the casts; the call only reads the bytes.
        gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(c.cert_pem.data())),
                            static_cast<unsigned>(c.cert_pem.size())};
        gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(c.key_pem.data())),
                           static_cast<unsigned>(c.key_pem.size())};
        const int rc = gnutls_certificate_set_x509_key_mem(cred, &cert, &key, GNUTLS_X509_FMT_PEM);
        // Freed before `rc` is tested, so the throw leaks nothing.
        gnutls_certificate_free_credentials(cred);
        if (rc < 0)
            throw WebConfigError(where + " the certificate and key do not load together: " +
                                 gnutls_strerror(rc));
    }

    void users(yaml_node_t* v, WebConfig& c) {
        members(v, "basic_auth_users", [&](yaml_node_t* k, const std::string& name, yaml_node_t* value) {
            // HTTP basic authentication sends name:password and splits at the first colon, so a
            // name holding one could never match.
            if (name.empty() || name.find(':') != std::string::npos)
                fail(k, "basic_auth_users: a user name must be non-empty and hold no colon");
            const std::string hash = scalar(value, "basic_auth_users: " + shown(name, kShown));
            // The size test comes first and keeps the indexes in range.
            const bool bcrypt = hash.size() == 60 && hash[0] == '$' && hash[1] == '2' &&
                                (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y') && hash[3] == '$';
            if (!bcrypt)
                fail(value, "basic_auth_users: " + shown(name, kShown) +
                                ": not a bcrypt hash ($2y$... of 60 characters; make one with "
                                "mkpasswd -m bcrypt)");
            // The right shape does not prove that cost and salt are usable, so one hash of an
            // empty password is computed and its result dropped. libxcrypt reports failure by null
            // or a text starting with '*'.
            struct crypt_data data {};
            const char* probe = crypt_rn("", hash.c_str(), &data, sizeof data);
            if (probe == nullptr || probe[0] == '*')
                fail(value, "basic_auth_users: " + shown(name, kShown) +
                                ": the system's crypt library refuses the hash");
            c.users[name] = hash;
        });
    }

    std::string path_;
    Document doc_;
};

}  // namespace

WebConfig read_web_config(const std::string& path) {
    try {
        return Reader(path).read();
    } catch (const WebConfigError& e) {
        // Messages that already name the option pass unchanged; others get the option and path in
        // front, so neither is given twice.
        const std::string what = e.what();
        if (what.rfind("--web-config", 0) == 0) throw;
        throw WebConfigError("--web-config " + path + ": " + what);
    }
}

bool password_matches(const std::string& password, const std::string& hash) {
    struct crypt_data data {};
    // The stored hash serves as the setting: crypt_rn takes the method, cost and salt from it, so
    // the right password gives the same 60 characters again.
    const char* got = crypt_rn(password.c_str(), hash.c_str(), &data, sizeof data);
    if (got == nullptr || got[0] == '*') return false;
    const std::string h(got);
    if (h.size() != hash.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered over the full length with no early exit, so the time taken does not
    // tell where the first one is.
    for (std::size_t i = 0; i < h.size(); ++i) diff |= static_cast<unsigned char>(h[i] ^ hash[i]);
    return diff == 0;
}

}  // namespace tool
