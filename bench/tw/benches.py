# tw (the client, and the short-lived names of tw-dev-mcp's front): how
# scripts/bench builds, runs and reads each bench of this folder.
BENCHES = [
    Bench("startup", "each short-lived name beside its peer (rg, tree, git verify-commit, tw --help beside libcurl's floor, read_file and str_replace in 10 MB beside cat -n and sed -i)",
          targets=["tw-dev-mcp", "tw-dev-mcp-full", "tw-harness", "tw-harness-full", "tw-fake-relay", "tw_startup_floor"],
          steps=["sh", "{here}/tw_startup.sh", "{build}"],
          rows=[RX(r"^(?P<name>\S.{51}) +(?P<ours>[0-9.]+) / +(?P<baseline>[0-9.]+) / +[0-9.]+x(?:.*\(goal <= (?P<goal_le>[0-9.]+)x\))?",
                   label="{name}", unit="ms")]),
    Bench("member_lists", "peak memory of tw channels list --member and members on large member lists, above idle, beside the answer",
          targets=["tw-dev-mcp", "tw-dev-mcp-full"], steps=["sh", "{here}/member_lists.sh", "{build}"],
          rows=[RX(r"^(?P<name>channels (?:list --member|members) [0-9]+x[0-9]+) +(?P<baseline>[0-9.]+)MB +-?[0-9]+ +[0-9]+ +(?P<ours>-?[0-9.]+)MB +[0-9.]+x",
                   label="{name}: above idle, beside the answer", unit="MB")]),
    Bench("yaml_anchors", "peak memory of tw reading YAML with nested anchors and no alias, within each case's limit",
          targets=["tw-dev-mcp", "tw-dev-mcp-full", "tw-fake-relay"], steps=["sh", "{here}/yaml_anchor_memory.sh", "{build}"],
          rows=[RX(r"^after +(?P<name>\S+) +[0-9.]+ KB +exit +[0-9]+ +peak +(?P<ours>[0-9.]+) MiB \(limit +(?P<goal_lt>[0-9]+)\)",
                   label="{name}: peak", unit="MiB", compare="value")]),
    Bench("standing_writes", "50 whole tw processes each of mem set and users set-profile (standing writes) beside mem get (a read)",
          targets=["tw-fake-relay", "tw_cli_test_tw"],
          steps=["sh", "{here}/tw_standing_writes.sh", "{build}/tests/support/tw-fake-relay", "{build}/tests/tw_cli/tw_cli_test_tw"],
          kind="long",
          rows=[RX(r"^\S+ +(?P<name>mem set|users set-profile) +[0-9.]+ +(?P<ours>[0-9.]+)$", label="{name} per call, beside mem get",
                   unit="s", baseline_step="main", baseline_pattern=r"^\S+ +mem get +[0-9.]+ +(?P<baseline>[0-9.]+)$")]),
]
