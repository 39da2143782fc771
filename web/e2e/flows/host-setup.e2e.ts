// Adding a computer served by a real sshd on loopback through the guided
// setup, as a person does it: the host key is shown and trusted, a key is
// made here, the test first fails with the server's refusal and passes once
// the key is authorised, the alias is written, facts and folders come; the
// host then reaches a repository served by the same sshd over git's ssh:
// it checks and trusts the git server's key, gets its own git key (its
// usual one has a passphrase) with the lines for its ~/.ssh/config, and
// reaches the repository once that key is registered; the install step is
// refused for want of a pin, and the host is listed. A machine this computer
// knows from ~/.ssh/config fills the form when picked; the listed host is
// disconnected, and cloned onto with the host's own access or refused it.
import { execFileSync } from "node:child_process";
import { appendFileSync, chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { withApp } from "../harness/app";
import { fill, openSection } from "../harness/settings";
import { clientConfig, startSshd } from "../harness/loopback-host";

const step = (id: string) => `[data-step=${id}]`;

// ssh as the host runs it. OpenSSH takes ~/.ssh from the passwd entry, not
// from the host's own HOME, so a wrapper first on the host's PATH names the
// host's files; it offers the app's git key only once the host's
// ~/.ssh/config names that key, as ssh would read the block there.
function hostSsh(home: string): void {
  mkdirSync(join(home, ".ssh"), { recursive: true, mode: 0o700 });
  mkdirSync(join(home, ".local", "bin"), { recursive: true });
  writeFileSync(
    join(home, ".e2e-ssh-config"),
    [`Include ${join(home, ".ssh", "config")}`, "Host *", `  UserKnownHostsFile ${join(home, ".ssh", "known_hosts")}`, "  GlobalKnownHostsFile /dev/null", `  IdentityFile ${join(home, ".ssh", "id_ed25519")}`, "  IdentitiesOnly yes", ""].join("\n"),
  );
  const wrapper = join(home, ".local", "bin", "ssh");
  writeFileSync(
    wrapper,
    `#!/bin/sh\nset -- -F "$HOME/.e2e-ssh-config" "$@"\nif grep -qs id_ed25519_corvex "$HOME/.ssh/config"; then set -- -i "$HOME/.ssh/id_ed25519_corvex" "$@"; fi\nexec /usr/bin/ssh "$@"\n`,
  );
  chmodSync(wrapper, 0o755);
  // The host's usual key has a passphrase: git cannot use it without a prompt.
  execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "not-empty", "-C", "host", "-f", join(home, ".ssh", "id_ed25519")]);
}

test("a host is added through every setup step", async () => {
  const sshd = await startSshd();
  try {
    await withApp({ name: "host-setup", env: { PATH: `${sshd.wrapperDir}:${process.env.PATH ?? "/usr/bin:/bin"}` } }, async (app) => {
      clientConfig(app.home);
      writeFileSync(join(app.home, ".ssh", "config"), "Host spare-box\n    HostName spare.invalid\n");
      hostSsh(sshd.hostHome);
      const fingerprint = execFileSync("ssh-keygen", ["-lf", join(sshd.dir, "host_ed25519.pub")], { encoding: "utf8" }).split(/\s+/)[1]!;

      await openSection(app, "Remote computers");
      await app.waitForText("[data-test=hosts-view]", "No remote computers yet.");
      // A machine known from ~/.ssh/config is picked: the form holds its alias.
      await app.click("[data-machine=spare-box] [data-test=pick-machine]");
      await app.waitFor("the picked alias in the form", async () => (await app.execute<string>("return document.querySelector('[data-test=setup-target]').value")) === "spare-box");
      // A text ssh would misread is refused before any program runs, at its step.
      await fill(app, "[data-test=setup-target]", "-oProxyCommand=x");
      await app.click("[data-test=setup-begin]");
      await app.waitForText(`${step("hostkey")} [data-test=say-hostkey]`, "Type an alias from ~/.ssh/config or user@host (optionally :port).");
      await app.click("[data-test=setup-restart]");
      await fill(app, "[data-test=setup-target]", `${sshd.user}@127.0.0.1:${sshd.port}`);
      await app.click("[data-test=setup-begin]");

      // The host key, shown for the person to check, then trusted.
      const shown = await app.waitForText("[data-test=host-fingerprint]", fingerprint);
      expect(shown).toContain("ED25519");
      await app.screenshot("host-key");
      await app.click("[data-test=trust-key]");
      await app.waitFor("the host key step to end", async () => (await app.execute<string>(`return document.querySelector('${step("hostkey")}').dataset.state`)) === "done");
      const known = readFileSync(join(app.home, ".ssh", "known_hosts"), "utf8");
      expect(known).toContain(`[127.0.0.1]:${sshd.port} ${sshd.hostKey}`);

      // No key on this computer yet: the person makes one.
      await app.waitForText(`${step("key")} [data-test=say-key]`, "This computer has no SSH key to offer yet.");
      await app.click("[data-test=make-key]");
      await app.waitForText(`${step("key")} [data-test=say-key]`, "Made ");
      // The server does not know it: ssh's reason, then the key to authorise.
      await app.waitForText(`${step("connect")} [data-test=say-connect]`, "does not know your key yet");
      const detail = await app.texts(`${step("connect")} .setup-detail`);
      expect(detail.join("\n")).toMatch(/Permission denied|publickey/);
      const pub = await app.waitForText("[data-test=public-key]", "ssh-ed25519");
      expect(pub.trim()).toBe(readFileSync(join(app.home, ".ssh", "id_ed25519.pub"), "utf8").trim());
      await app.screenshot("key-refused");
      sshd.authorize(pub);
      await app.click("[data-test=test-again]");
      await app.waitForText(`${step("connect")} [data-test=say-connect]`, "Connected to 127.0.0.1.");

      // The alias block, previewed, then written.
      await app.waitForText("[data-test=alias-lines]", "HostName 127.0.0.1");
      await fill(app, "[data-test=alias-name]", "e2e-box");
      await app.waitForText("[data-test=alias-lines]", "Host e2e-box");
      await app.click("[data-test=alias-write]");
      await app.waitForText(`${step("alias")} [data-test=say-alias]`, "Wrote the alias e2e-box to ~/.ssh/config.");
      expect(readFileSync(join(app.home, ".ssh", "config"), "utf8")).toContain("Host e2e-box");

      // Facts and folders come from the host.
      await app.waitFor("the folders step", async () => (await app.execute<string>(`return document.querySelector('${step("folders")}').dataset.state`)) === "done", 60_000);
      expect((await app.texts(`${step("facts")} [data-test=say-facts]`))[0]).toContain(`as ${sshd.user}`);
      await app.screenshot("facts");

      // The host reaches a repository on a git server it has never seen.
      const origin = join(sshd.dir, "origin.git");
      execFileSync("git", ["init", "-q", "--bare", "-b", "main", origin]);
      const url = `ssh://${sshd.user}@127.0.0.1:${sshd.port}${origin}`;
      await fill(app, "[data-test=git-urls]", url);
      await app.click("[data-test=git-test]");
      await app.waitForText("[data-test=git-check][data-state=hostkey] [data-test=git-say]", "The host has never seen 127.0.0.1. Check its fingerprint once.", 60_000);
      await app.click("[data-test=git-trust]");
      const dialog = await app.waitForText(".modal[role=dialog]", fingerprint, 60_000);
      expect(dialog).toContain("Compare the fingerprint");
      await app.screenshot("git-hostkey");
      await app.click(".modal[role=dialog] button.primary");
      // Trusted: the host knows the server now, but the server does not know the host.
      await app.waitForText("[data-test=git-check][data-state=auth] [data-test=git-say]", "127.0.0.1 does not know the host's key yet. Add it below.", 60_000);
      expect(readFileSync(join(sshd.hostHome, ".ssh", "known_hosts"), "utf8")).toContain(`[127.0.0.1]:${sshd.port} ${sshd.hostKey}`);
      await app.click("[data-test=git-key]");
      const gitPub = await app.waitForText("[data-test=git-public-key]", "ssh-ed25519", 60_000);
      expect(gitPub.trim()).toBe(readFileSync(join(sshd.hostHome, ".ssh", "id_ed25519_corvex.pub"), "utf8").trim());
      expect(await app.texts(`${step("git")} [data-test=say-git]`)).toEqual([expect.stringContaining("its ~/.ssh/config must name it")]);
      const lines = await app.waitForText("[data-test=git-config-lines]", "IdentityFile ~/.ssh/id_ed25519_corvex");
      expect(lines).toContain("Host 127.0.0.1");
      await app.screenshot("git-key");
      await app.click("[data-test=git-config-write]");
      await app.waitForElement("[data-test=git-configured]", 60_000);
      expect(readFileSync(join(sshd.hostHome, ".ssh", "config"), "utf8")).toContain("Host 127.0.0.1\n    IdentityFile ~/.ssh/id_ed25519_corvex");
      // Still refused until the key is registered; the key page is for GitHub and GitLab.
      await app.waitForText("[data-test=git-check][data-state=auth] [data-test=git-say]", "does not know the host's key yet", 60_000);
      await app.click("[data-test=git-check] button:not([data-test])");
      await app.waitForText(`${step("git")} [data-test=say-git]`, "The app knows the key pages of GitHub and GitLab only.");
      appendFileSync(join(sshd.dir, "authorized_keys"), `${gitPub.trim()}\n`);
      await app.click("[data-test=git-test]");
      await app.waitForText(`${step("git")} [data-test=say-git]`, "Every repository is reachable from the host.", 60_000);
      expect(await app.execute<string>(`return document.querySelector('${step("git")}').dataset.state`)).toBe("done");
      await app.screenshot("git-reached");

      // The install is refused without a pin.
      await app.click("[data-test=pick-corvex]");
      await app.click("[data-test=install-run]");
      await app.waitForText("[data-test=install-corvex]", "This build has no pinned download for the corvex step, so it was not run.");
      await app.waitForText(`${step("save")} [data-test=say-save]`, "e2e-box is one of your remote computers.");
      await app.screenshot("done");
      await app.click("[data-test=setup-close]");

      // Listed and probed; this computer stays the default until the person
      // makes the host the default.
      await app.waitForElement("[data-host=e2e-box]");
      expect(await app.find("[data-host=this-computer] [data-test=default-mark]")).not.toBeNull();
      const probe = await app.waitForText("[data-host=e2e-box] [data-test=probe-line]", / ms$/, 60_000);
      expect(probe).toMatch(/tmux \d/);
      await app.click("[data-host=e2e-box] [data-test=make-default]");
      await app.waitForText(".toast span", "New sessions start on e2e-box now.");
      await app.waitForElement("[data-host=e2e-box] [data-test=default-mark]");
      expect(await app.find("[data-host=this-computer] [data-test=default-mark]")).toBeNull();
      const reg = await app.invokeInPage<{ registry: { hosts: { alias: string }[]; default: string } }>("remote_hosts_load");
      expect(reg.registry).toMatchObject({ hosts: [{ alias: "e2e-box", label: "e2e-box" }], default: "e2e-box" });
      await app.screenshot("listed");

      await app.click("[data-host=e2e-box] [data-test=disconnect-host]");
      await app.waitForText("[data-host=e2e-box] [data-test=host-say]", "Disconnected from e2e-box: its file service and shared ssh connection are closed.");

      // The host clones with the git key it was given above, into ~/src by the repository's name.
      await app.click("[data-host=e2e-box] [data-test=clone-open]");
      await fill(app, "[data-host=e2e-box] [data-test=clone-url]", url);
      expect(await app.execute<string>("return document.querySelector('[data-host=e2e-box] [data-test=clone-dest]').value")).toBe("~/src/origin");
      await app.click("[data-host=e2e-box] [data-test=clone-run]");
      await app.waitForText("[data-host=e2e-box] [data-test=host-say]", /^Cloned onto e2e-box at \/.*\/src\/origin\.$/, 120_000);
      expect(existsSync(join(sshd.hostHome, "src", "origin", ".git"))).toBe(true);
      // A user the git server does not know: the access sentence, no key copied.
      const denied = `ssh://nobody-e2e@127.0.0.1:${sshd.port}${origin}`;
      await fill(app, "[data-host=e2e-box] [data-test=clone-url]", denied);
      await fill(app, "[data-host=e2e-box] [data-test=clone-dest]", "~/src/denied");
      await app.click("[data-host=e2e-box] [data-test=clone-run]");
      // The URL's user is hidden in the sentence.
      const refused = await app.waitForText("[data-host=e2e-box] [data-test=host-say].error", "e2e-box has no access to ssh://", 120_000);
      expect(refused).toContain("Add a deploy key or a credential for the remote's own git (in a shell on e2e-box), then clone again. This computer's keys are never copied.");
      expect(existsSync(join(sshd.hostHome, "src", "denied"))).toBe(false);
      await app.screenshot("clone-refused");
    });
  } finally {
    await sshd.stop();
  }
});
