// kvo-demo: runs the whole system on this machine for a few seconds and keeps
// what a client received. It starts a local broker, the relaying signaling
// server with a simulated camera and the program, fetches the camera's stream
// over HTTPS into a Matroska file, and stops everything it started.
// Run it through scripts/in-netns (scripts/demo does): no traffic leaves the
// machine.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "kvo_testing/e2e_rig.hpp"

// Exit codes: 2 outside the test namespace, 1 when the rig throws or no stream arrived, 0 after a
// stream was written.
int main(int argc, char** argv) {
  CLI::App app{"Fetches a live stream of a simulated camera through kvo-corvane"};
  std::filesystem::path output = "demo.mkv";
  int seconds = 10;
  bool keep = false;
  std::filesystem::path program = KVO_CORVANE_EXE;
  // With TakeLast, `--output a.mkv --output b.mkv` writes to b.mkv.
  app.add_option("--output", output, "where the Matroska stream goes")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // Range(1, 600) makes the parser reject, for example, `--seconds 0` or `--seconds 601`.
  app.add_option("--seconds", seconds, "how long to receive")->check(CLI::Range(1, 600));
  app.add_option("--program", program, "the kvo-corvane executable")->check(CLI::ExistingFile);
  app.add_flag("--keep", keep, "keep the working directory (certificates, configuration, logs)");
  CLI11_PARSE(app, argc, argv);

  // Checked before anything is started, so outside the namespace no process is launched.
  if (!kvo_testing::inside_test_namespace()) {
    std::cerr << "kvo-demo: run me through scripts/in-netns (the demo must not reach this machine's "
                 "network addresses)\n";
    return 2;
  }
  // curl runs with the rig's temporary directory as its working directory, so a relative path such
  // as demo.mkv must be resolved here, against the caller's directory.
  output = std::filesystem::absolute(output);

  try {
    std::cout << "Starting nats-server, the test signaling server with a simulated camera, and kvo-corvane..."
              << std::endl;
    kvo_testing::EndToEndOptions options;
    options.program = program;
    options.keep_dir = keep;
    kvo_testing::EndToEndRig rig(options);
    std::cout << "kvo-corvane serves https://127.0.0.1:" << rig.https_port() << "/ and is connected to the "
              << "signaling server at " << rig.relay().address() << "." << std::endl;

    std::cout << "Receiving " << seconds << " s of " << rig.stream_target("camera-1") << " ..." << std::endl;
    kvo_testing::CurlRequest request;
    request.target = rig.stream_target("camera-1");
    // When the time is up curl ends with exit 28; success below looks only at the HTTP code and
    // the file's size, not the exit code.
    request.max_time = std::chrono::seconds(seconds);
    request.output = output;
    const auto result = rig.curl(request);
    // With no response the file may not exist at all; its size then counts as 0, which is a
    // failure.
    const auto size = std::filesystem::exists(output) ? std::filesystem::file_size(output) : 0;
    const bool ok = result.http_code == 200 && size > 0;
    if (!ok) {
      std::cerr << "kvo-demo: the stream did not arrive: " << result.describe() << "\n"
                << "Last lines of the program's log:\n"
                << rig.log_tail() << "\n";
    }
    if (keep) std::cout << "Working directory kept: " << rig.dir() << std::endl;
    std::cout << "Stopping everything..." << std::endl;
    // Stopped before returning, also on failure; the rig's destructor calls stop() again, which
    // then does nothing.
    rig.stop();
    if (!ok) return 1;
    // Inside the current directory only the name is shown, e.g. demo.mkv; elsewhere the full path.
    const std::string shown =
        output.parent_path() == std::filesystem::current_path() ? output.filename().string() : output.string();
    // at() throws std::out_of_range when the response had no Content-Type; the catch below then
    // reports it and returns 1.
    std::cout << "Wrote " << output.string() << " (" << size << " bytes, content type "
              << result.headers.at("content-type") << ").\n"
              << "Play it with:  ffplay " << shown << "\n"
              << "          or:  gst-play-1.0 " << shown << "   (package gstreamer1.0-plugins-base-apps)" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kvo-demo: " << e.what() << "\n";
    return 1;
  }
}
