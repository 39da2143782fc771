// Adding a computer served by a real sshd on loopback through the guided
// setup, as a person does it: the host key is shown and trusted, a key is
// made here, the test first fails with the server's refusal and passes once
// the key is authorised, the alias is written, facts and folders come, the
// install step is refused for want of a pin, and the host is listed.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { expect, test } from "vitest";
import { withApp } from "../harness/app";
import { fill, openSection } from "../harness/settings";
import { clientConfig, startSshd } from "../harness/loopback-host";

const step = (id: string) => `[data-step=${id}]`;

test("a host is added through every setup step", async () => {
  const sshd = await startSshd();
  try {
    await withApp({ name: "host-setup", env: { PATH: `${sshd.wrapperDir}:${process.env.PATH ?? "/usr/bin:/bin"}` } }, async (app) => {
      clientConfig(app.home);
      const fingerprint = execFileSync("ssh-keygen", ["-lf", join(sshd.dir, "host_ed25519.pub")], { encoding: "utf8" }).split(/\s+/)[1]!;

      await openSection(app, "Remote computers");
      await app.waitForText("[data-test=hosts-view]", "No remote computers yet.");
      await app.click("[data-test=add-host]");
      // A text ssh would misread is refused before any program runs, at its step.
      await app.type("[data-test=setup-target]", "-oProxyCommand=x");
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

      // No repositories to reach; the install is refused without a pin.
      await app.click("[data-test=git-test]");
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
    });
  } finally {
    await sshd.stop();
  }
});
