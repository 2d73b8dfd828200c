/*
 * Drives the interactive configuration setup with scripted answers and checks what it prints,
 * logs, saves and asks to run. Most tests feed an istringstream to InitConfig and read its
 * questions and complaints back from an ostringstream. The dialogue fixture replaces the command
 * runner with a recorder that returns 0, and the root check with one that returns true. Saved
 * results are read back from the temporary home's configuration file and compared as JSON. Two
 * tests start the worker program as a child process: once with a pipe as standard input, and once
 * on a pseudo-terminal, to cover the real console and the no-echo path.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "config/init_config.hpp"
#include "log_capture.hpp"
#include "support/services.hpp"
#include "utils/password.hpp"

namespace kelvan::config {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::ChildProcess;
using test::TempHome;

// Joins the answers into the text a user would type, ending each with a newline, so an empty
// answer becomes a bare newline.
std::string lines(std::initializer_list<const char*> answers) {
    std::string text;
    for (const char* a : answers) text += std::string(a) + "\n";
    return text;
}

// Counts matches that do not overlap: each new search starts part.size() past the last match, so
// count("aaaa", "aa") is 2 and not 3. part must not be empty, because an empty part never moves
// the search position forward.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
    return n;
}

// One dialogue through every branch that asks again or skips something.
const std::string FULL_DIALOGUE = lines({
    "yes",          // refused
    "  ДА  ",       // create the file
    "",             // empty login refused
    "operator",     // login
    "s3cret",       // password (no terminal: read as a plain line)
    "Агент-1",      // agent name
    "agent-7",      // agent id
    "key-123",      // API key
    "нет",          // address not automatic
    "127.0.0.9",    // agent address
    "Нет",          // no MQTT
    "да",           // meters on
    "да", "abc",    // meter id not a number: skipped
    "да", "3", "meters/3", "x",  // ratio not a number: skipped
    "да", "4", "meters/4", "40", // stored
    "нет",
    "да", "127.7.23.1", "",             // single address, no password
    "да", "127.7.23.1/24", "  pw1  ",   // network with a password
    "да", "127.7.23.1/33",              // refused
    "нет",
    "",             // time zone: UTC
    "  -100500 ",   // telegram group
    "да",           // scheduler on
    "-1", "abc", "",  // interval: below minimum, not a number, default 20
    "7",            // tasks
    "",             // ping time-out: default 2
    "30",           // data time-out
    "ДА",           // auto reboot
});

// Fixture for whole dialogues: a fresh TempHome whose config_path() the tests read back, and a log
// of the commands the setup asks to run.
class InitConfigDialogue : public ::testing::Test {
protected:
    TempHome home_;
    // Every argument vector passed to the command runner, in call order. The full dialogue expects
    // exactly one of them.
    std::vector<std::vector<std::string>> commands_;

    // Call before run(). It installs a runner that only records each command and reports status 0,
    // and a root check that always passes, so the time-zone step takes its success branch.
    void prepare(InitConfig& setup) {
        setup.set_command_runner([this](const std::vector<std::string>& argv) {
            commands_.push_back(argv);
            return 0;
        });
        setup.set_root_check([] { return true; });
    }
};

// The counts of each question and complaint prove that every retry happened exactly once. For
// example, the interval question appears three times: -1 is below the minimum, abc is not a
// number, and then the empty answer takes the default 20.
TEST_F(InitConfigDialogue, FullDialogueThroughEveryBranch) {
    std::istringstream in(FULL_DIALOGUE);
    std::ostringstream out;
    LogCapture log("InitConfig");
    InitConfig setup(in, out);
    prepare(setup);
    setup.run();

    const std::string said = out.str();
    EXPECT_EQ(count(said, "Пожалуйста, ответьте 'да' или 'нет'.\n"), 1u);
    EXPECT_EQ(count(said, "Ввод не может быть пустым.\n"), 1u);
    EXPECT_EQ(count(said, "Значение должно быть не меньше 0.\n"), 1u);
    EXPECT_EQ(count(said, "Пожалуйста, введите корректное число.\n"), 1u);
    // Asked twice: 'yes' is refused, and '  ДА  ' is accepted after trimming and lower-casing.
    EXPECT_EQ(count(said, "Создать новый конфигурационный файл? (да/нет): "), 2u);
    EXPECT_EQ(count(said, "Введите интервал главного цикла (секунды, по умолчанию 20): "), 3u);
    // Four meter questions: the three 'да' answers that start the entries for ids abc, 3 and 4,
    // plus the closing 'нет'.
    EXPECT_EQ(count(said, "Хотите добавить топик электросчётчика? (да/нет): "), 4u);
    // Four subnet questions: three 'да' answers (the third one is refused for /33) plus the
    // closing 'нет'.
    EXPECT_EQ(count(said, "Хотите добавить подсеть для майнеров? (да/нет): "), 4u);
    EXPECT_EQ(count(said, "Setting timezone UTC...\n"), 1u);
    // The typed password never appears in the output, even though this input is not a terminal.
    EXPECT_EQ(said.find("s3cret"), std::string::npos);

    EXPECT_TRUE(log.contains("error ID должен быть числом."));
    EXPECT_TRUE(log.contains("error Коэффициент трансформации должен быть числом."));
    EXPECT_TRUE(log.contains("error Неверный формат IP адреса или маски."));
    EXPECT_TRUE(log.contains("info Конфигурация успешно сохранена."));
    EXPECT_FALSE(log.mentions("s3cret"));

    // Only the time-zone command is requested. Its first element is skipped, so only the remaining
    // arguments are compared.
    ASSERT_EQ(commands_.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(commands_[0].begin() + 1, commands_[0].end()),
              (std::vector<std::string>{"set-timezone", "UTC"}));

    // Sections are arrays of objects addressed by position. config[0] holds the main settings and
    // config[1] the subnetworks. modules[0], [1] and [2] hold the scheduler, monitoring and meter
    // settings.
    Json saved = Json::parse(test::read_file(home_.config_path()));
    const Json& main = saved["config"][0];
    EXPECT_EQ(main["auth"]["login"], "operator");
    // The stored value is checked through verify_password, not compared as text with the typed
    // password.
    EXPECT_TRUE(utils::verify_password("s3cret", main["auth"]["password"].get<std::string>()));
    EXPECT_EQ(main["agent_name"], "Агент-1");
    EXPECT_EQ(main["agent_id"], "agent-7");
    EXPECT_EQ(main["agent_api_key"], "key-123");
    EXPECT_EQ(main["agent_ip"], "127.0.0.9");
    EXPECT_EQ(main["connect_mqtt"], false);
    EXPECT_EQ(main["mqtt_address"], "");
    EXPECT_EQ(main["timezone"], "UTC");
    EXPECT_EQ(main["group_tg_id"], "-100500");
    EXPECT_EQ(saved["config"][1]["subnetworks"], Json::parse(R"([
        {"id": 1, "ip": "127.7.23.1/32", "enable": true, "password": null},
        {"id": 2, "ip": "127.7.23.0/24", "enable": true, "password": "pw1"}])"));
    // Interval 20 comes from the empty answer after two refusals, and ping time-out 2 from its
    // default. The task count 7, data time-out 30 and auto reboot come from the answers.
    EXPECT_EQ(saved["modules"][0]["scheduler_management"],
              Json::parse(R"([{"enable": true}, {"main_loop_interval_seconds": 20}, {"max_concurrent_tasks": 7},
                  {"miner_ping_timeout_seconds": 2}, {"miner_data_retrieve_timeout_seconds": 30},
                  {"auto_reboot_miner_on_failure": true}])"));
    EXPECT_EQ(saved["modules"][1]["monitoring_miners"][2]["max_concurrent_tasks"], 15);  // not asked
    // Only meter 4 is kept: the id abc was refused and meter 3 failed on the ratio 'x', so neither
    // was stored.
    EXPECT_EQ(saved["modules"][2]["elmeters"], Json::parse(R"([{"enable": true}, {"elmeters_topics": [
        {"id": 4, "enable": true, "topic": "meters/4", "transformation_ratio": 40}]}])"));

    // The configuration check accepts the result (no MQTT, telegram group given or not).
    EXPECT_TRUE(ConfigHandler().check_config_file(false));
}

TEST_F(InitConfigDialogue, ShortestDialogueTakesTheDefaults) {
    std::istringstream in(lines({"да", "l", "p", "n", "i", "k", "да", "да", "127.0.0.1", "нет", "нет", "Europe/Moscow",
                                 "", "нет"}));
    std::ostringstream out;
    InitConfig setup(in, out);
    prepare(setup);
    setup.run();
    Json saved = Json::parse(test::read_file(home_.config_path()));
    EXPECT_FALSE(saved["config"][0]["agent_ip"].get<std::string>().empty());  // from get_local_ip
    // A 'да' answer to MQTT followed by an address turns the connection on and stores that
    // address.
    EXPECT_EQ(saved["config"][0]["connect_mqtt"], true);
    EXPECT_EQ(saved["config"][0]["mqtt_address"], "127.0.0.1");
    EXPECT_EQ(saved["config"][0]["group_tg_id"], "");
    EXPECT_EQ(saved["config"][0]["timezone"], "Europe/Moscow");
    // Refusing meters stores them disabled with an empty topic list.
    EXPECT_EQ(saved["modules"][2]["elmeters"], Json::parse(R"([{"enable": false}, {"elmeters_topics": []}])"));
    EXPECT_EQ(saved["modules"][0]["scheduler_management"],
              Json::parse(R"([{"enable": false}, {"main_loop_interval_seconds": 20}, {"max_concurrent_tasks": 20},
                  {"miner_ping_timeout_seconds": 2}, {"miner_data_retrieve_timeout_seconds": 15},
                  {"auto_reboot_miner_on_failure": false}])"));
    EXPECT_TRUE(in.peek() == std::char_traits<char>::eof());  // every answer consumed, none more
}

// Answering 'нет' to creating the file ends the setup with a logged error and leaves no
// configuration file behind.
TEST_F(InitConfigDialogue, DeclinedSetupWritesNothing) {
    std::istringstream in(lines({"нет", "more"}));
    std::ostringstream out;
    LogCapture log("InitConfig");
    InitConfig setup(in, out);
    prepare(setup);
    setup.run();
    EXPECT_TRUE(log.contains("error Настройка конфигурации прервана."));
    EXPECT_FALSE(fs::exists(home_.config_path()));
}

// A file that already exists, even just '{}', makes run() log a message and return without
// printing any prompt and without changing the file.
TEST_F(InitConfigDialogue, ExistingFileAsksNothing) {
    fs::create_directories(home_.config_path().parent_path());
    test::write_file(home_.config_path(), "{}");
    std::istringstream in(lines({"да"}));
    std::ostringstream out;
    LogCapture log("InitConfig");
    InitConfig setup(in, out);
    setup.run();
    EXPECT_TRUE(log.contains("info Конфигурационный файл уже существует."));
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(test::read_file(home_.config_path()), "{}");
}

// Every cut point must make run() throw std::runtime_error and leave no file, so nothing is saved
// before the last answer. After 12 answers the next question is the first meter question; after 20
// it is the topic of meter 4; after 33 it is the telegram group.
TEST_F(InitConfigDialogue, ClosedInputEndsWithAnErrorAndNoFile) {
    // Cut the full dialogue at several points, including inside the repeating questions.
    for (std::size_t answers : {0u, 1u, 2u, 12u, 20u, 33u}) {
        SCOPED_TRACE(answers);
        std::string text;
        std::istringstream all(FULL_DIALOGUE);
        std::string line;
        // Copies only the first answers lines of the dialogue; 0 gives empty input.
        for (std::size_t i = 0; i < answers && std::getline(all, line); ++i) text += line + "\n";
        std::istringstream in(text);
        std::ostringstream out;
        InitConfig setup(in, out);
        prepare(setup);
        EXPECT_THROW(setup.run(), std::runtime_error);
        EXPECT_FALSE(fs::exists(home_.config_path()));
    }
}

// Neither a missing root right nor a failing command (status 1) stops the setup. Each one is
// logged with its reason, and the zone given is still saved.
TEST_F(InitConfigDialogue, TimezoneFailuresAreLoggedAndTheZoneIsStillStored) {
    struct Case {
        bool root;
        int status;
        const char* message;
    } cases[] = {
        {false, 0, "error Не удалось установить системный часовой пояс: Ошибка: запустите скрипт от имени root или с sudo."},
        {true, 1,
         "error Не удалось установить системный часовой пояс: Ошибка: не удалось изменить таймзону. Проверьте "
         "корректность имени таймзоны."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Removed first, because an existing file would make run() ask nothing at all.
        fs::remove(home_.config_path());
        std::istringstream in(
            lines({"да", "l", "p", "n", "i", "k", "нет", "127.0.0.9", "нет", "нет", "нет", "Europe/Nowhere", "", "нет"}));
        std::ostringstream out;
        LogCapture log("InitConfig");
        InitConfig setup(in, out);
        // The lambdas capture c by reference, and c lives for the whole loop iteration that
        // contains setup.run().
        setup.set_root_check([&] { return c.root; });
        setup.set_command_runner([&](const std::vector<std::string>&) { return c.status; });
        setup.run();
        EXPECT_TRUE(log.contains(c.message)) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(Json::parse(test::read_file(home_.config_path()))["config"][0]["timezone"], "Europe/Nowhere");
    }
}

// Answers are trimmed (tabs and \r included) and lower-cased before comparison. Each unusable
// line, an empty one included, adds one complaint and one more prompt, so the prompt count is
// always complaints + 1.
TEST(InitConfigPrompts, YesNoTable) {
    struct Case {
        const char* input;
        const char* answer;
        std::size_t complaints;
    } cases[] = {
        {"да\n", "да", 0},       {"ДА\n", "да", 0},          {"  Да \t\n", "да", 0}, {"НЕТ\n", "нет", 0},
        {"нет\r\n", "нет", 0},   {"yes\nда\n", "да", 1},     {"\nno\nнет\n", "нет", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        TempHome home;
        std::istringstream in(c.input);
        std::ostringstream out;
        InitConfig setup(in, out);
        EXPECT_EQ(setup.config_prompt_yes_no("? "), c.answer);
        EXPECT_EQ(count(out.str(), "Пожалуйста, ответьте 'да' или 'нет'.\n"), c.complaints);
        EXPECT_EQ(count(out.str(), "? "), c.complaints + 1);
    }
}

// The prompt text is empty, so out holds only the complaints, in order. An empty line takes the
// default when there is one and is refused when default_value is nullopt. Numbers below min_value
// are refused with the minimum in the message. Fractions, exponents, trailing letters and values
// beyond int64 count as not a number, while a leading + is accepted.
TEST(InitConfigPrompts, IntegerTable) {
    struct Case {
        const char* input;
        std::optional<std::int64_t> default_value;
        std::optional<std::int64_t> min_value;
        std::int64_t result;
        const char* said;  // complaints in order
    } cases[] = {
        {"\n", 20, 0, 20, ""},
        {"  15 \n", 20, 0, 15, ""},
        {"+5\n", 20, 0, 5, ""},
        {"0\n", 20, 0, 0, ""},
        {"-1\n3\n", 20, 0, 3, "Значение должно быть не меньше 0.\n"},
        {"abc\n\n", 20, 0, 20, "Пожалуйста, введите корректное число.\n"},
        {"1.5\n1e3\n12abc\n4\n", std::nullopt, std::nullopt, 4,
         "Пожалуйста, введите корректное число.\nПожалуйста, введите корректное число.\n"
         "Пожалуйста, введите корректное число.\n"},
        {"\n-7\n", std::nullopt, std::nullopt, -7, "Пожалуйста, введите корректное число.\n"},
        {"99999999999999999999\n1\n", std::nullopt, std::nullopt, 1, "Пожалуйста, введите корректное число.\n"},
        {"4\n6\n", std::nullopt, 5, 6, "Значение должно быть не меньше 5.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        TempHome home;
        std::istringstream in(c.input);
        std::ostringstream out;
        InitConfig setup(in, out);
        EXPECT_EQ(setup.config_prompt_int("", c.default_value, c.min_value), c.result);
        EXPECT_EQ(out.str(), c.said);
    }
}

// Lines that are blank, even tab-only ones, are refused. Once the stream ends, each kind of prompt
// throws std::runtime_error instead of returning; config_prompt_int does so even with a default of
// 5.
TEST(InitConfigPrompts, NonEmptyAndEndOfInput) {
    TempHome home;
    std::istringstream in(" \n\t\n  value  \n");
    std::ostringstream out;
    InitConfig setup(in, out);
    EXPECT_EQ(setup.config_prompt_non_empty("> "), "value");
    EXPECT_EQ(out.str(), "> Ввод не может быть пустым.\n> Ввод не может быть пустым.\n> ");
    EXPECT_THROW(setup.config_prompt_non_empty("> "), std::runtime_error);
    EXPECT_THROW(setup.config_prompt_yes_no("> "), std::runtime_error);
    EXPECT_THROW(setup.config_prompt_int("> ", 5, 0), std::runtime_error);
}

// lower_text handles Cyrillic letters, Ё included, and leaves Latin text lower-cased as well.
// parse_integer accepts the exact int64 limits. It gives an empty optional for one past the
// maximum, for a bare sign, and for empty text.
TEST(InitConfigText, LowerAndTrim) {
    EXPECT_EQ(lower_text("ДА"), "да");
    EXPECT_EQ(lower_text("НеТ"), "нет");
    EXPECT_EQ(lower_text("ЁЖИК Abc ЯЩИК"), "ёжик abc ящик");
    EXPECT_EQ(trim_blanks(" \t x y \r\n"), "x y");
    EXPECT_EQ(parse_integer("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(parse_integer("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_FALSE(parse_integer("9223372036854775808"));
    EXPECT_FALSE(parse_integer("-"));
    EXPECT_FALSE(parse_integer(""));
}

// The real console path: the dialogue on a pipe as standard input (secrets read as plain
// lines), then a closed pipe in the middle of the dialogue.
TEST(InitConfigPipe, WholeSetupThroughAPipeAndEndOfFile) {
    TempHome home;
    {
        // The worker runs the whole setup on its own standard input. The child gets
        // KELVAN_TIMEZONE_COMMAND=/bin/true, and its output and errors go to files under the home
        // that are read after it exits.
        ChildProcess child({CONFIG_TEST_WORKER, "setup"}, [&] {
            ChildProcess::Options o;
            o.stdin_pipe = true;
            o.env["KELVAN_TIMEZONE_COMMAND"] = "/bin/true";
            o.stdout_file = home.path() / "setup.out";
            o.stderr_file = home.path() / "setup.err";
            return o;
        }());
        // All answers are written and then the pipe is closed, so the child reaches end of input
        // only after the last answer.
        child.write_stdin(FULL_DIALOGUE);
        child.close_stdin();
        // The block ends the first child before its file is read. The child's standard error is
        // shown when the exit status is not 0.
        EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0) << test::read_file(home.path() / "setup.err");
    }
    Json saved = Json::parse(test::read_file(home.config_path()));
    EXPECT_TRUE(utils::verify_password("s3cret", saved["config"][0]["auth"]["password"].get<std::string>()));
    EXPECT_EQ(saved["config"][0]["agent_api_key"], "key-123");
    // The password prompt is still printed when standard input is a pipe.
    EXPECT_NE(test::read_file(home.path() / "setup.out").find("Введите пароль для входа: "), std::string::npos);

    // Second run: removing the file makes the setup ask again. After two answers the pipe closes
    // mid-dialogue, and the worker exits with 3, the error chain is written to standard error, and
    // no file is created.
    fs::remove(home.config_path());
    ChildProcess child({CONFIG_TEST_WORKER, "setup"}, [&] {
        ChildProcess::Options o;
        o.stdin_pipe = true;
        o.env["KELVAN_TIMEZONE_COMMAND"] = "/bin/true";
        o.stdout_file = home.path() / "eof.out";
        o.stderr_file = home.path() / "eof.err";
        return o;
    }());
    child.write_stdin(lines({"да", "operator"}));
    child.close_stdin();
    EXPECT_EQ(child.wait(std::chrono::seconds(60)), 3);
    EXPECT_NE(test::read_file(home.path() / "eof.err")
                  .find("Ошибка инициализации конфигурации: Ошибка при создании конфигурации: "),
              std::string::npos);
    EXPECT_FALSE(fs::exists(home.config_path()));
}

// Reads what the terminal shows until marker appears or the child closes it.
std::string read_terminal(int master, const std::string& marker, std::string& seen) {
    char buffer[512];
    // seen accumulates across calls, so the loop returns at once when marker was already read by
    // an earlier call.
    while (seen.find(marker) == std::string::npos) {
        pollfd p{master, POLLIN, 0};
        // A 20-second poll timeout or a poll error ends the wait, so a silent child cannot hang
        // the test; callers check seen afterwards.
        if (::poll(&p, 1, 20000) <= 0) break;
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the child has closed its side
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return seen;
}

// On a real terminal a secret answer is not echoed, and echo is back on afterwards.
TEST(InitConfigTerminal, SecretAnswerIsNotEchoed) {
    TempHome home;
    int master = -1;
    int slave = -1;
    // openpty gives a terminal pair. The child uses the slave side as its console, and the test
    // reads and types on the master side.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child: setsid starts a new session, the slave becomes standard input, output and
    // error, and execl runs the worker. _exit(127) is reached only when execl fails.
    if (pid == 0) {
        ::setsid();
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::close(master);
        ::close(slave);
        ::execl(CONFIG_TEST_WORKER, CONFIG_TEST_WORKER, "secret", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(slave);
    std::string seen;
    // The answer is typed only after the prompt has been seen.
    read_terminal(master, "Пароль: ", seen);
    ASSERT_NE(seen.find("Пароль: "), std::string::npos) << seen;
    std::string typed = "hunter2-секрет\n";
    // Written to the master as if typed; the newline ends the answer.
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    read_terminal(master, "echo=", seen);
    read_terminal(master, "\n", seen);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    // The worker must exit normally with status 0, after reporting both the answer and the echo
    // state.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(seen.find("got=hunter2-секрет"), std::string::npos) << seen;
    EXPECT_EQ(count(seen, "hunter2"), 1u) << seen;  // only the program's own report, no echo
    EXPECT_NE(seen.find("echo=on"), std::string::npos) << seen;
}

}  // namespace
}  // namespace kelvan::config
