// Settings › Roles: the catalogue, each role's prompt, stages and rights
// profile, and "Enforce role rights". Edits stay in the form until Save.
import { For, Show, createResource, createSignal } from "solid-js";
import { sentenceOf } from "../bridge";
import { toast } from "../state/toasts";
import { confirm } from "../ui/dialog";
import { PATH_CLASSES, classesOf, copyRole, lines, removeRole, replaceRole, withDelivers, withPathClass, withStages, type PathList, type Role, type RoleRegistry } from "./forms";
import { readRights, readRoles, readShareBuilds, resetRoles, saveRoles } from "./rolesStore";
import { rightsWithoutCompanion, shareBuildsShown } from "./checks";
import { companionState } from "../state/companion";
import { roleTerms } from "./roleTerms";

const PATH_LISTS: { list: PathList; title: string }[] = [
  { list: "read", title: "May read" },
  { list: "write", title: "May write" },
  { list: "deny_write", title: "Never writes" },
];

export function RolesSection() {
  const [loaded, { mutate }] = createResource(readRoles);
  const [rights] = createResource(readRights);
  const [sccache] = createResource(readShareBuilds);
  const [draft, setDraft] = createSignal<RoleRegistry | null>(null);
  const [at, setAt] = createSignal<string | null>(null);
  const [error, setError] = createSignal("");
  const [saving, setSaving] = createSignal(false);

  const reg = () => draft() ?? loaded() ?? null;
  const role = () => reg()?.roles.find((r) => r.id === at()) ?? reg()?.roles[0] ?? null;
  const edit = (patch: Partial<Role>) => {
    const r = reg();
    const cur = role();
    if (r && cur) setDraft(replaceRole(r, cur.id, patch));
  };

  async function save() {
    const r = draft();
    if (!r) return;
    setSaving(true);
    setError("");
    try {
      const saved = await saveRoles(r);
      mutate(saved);
      setDraft(null);
      toast.done("Roles saved.");
    } catch (e) {
      setError(sentenceOf(e));
    } finally {
      setSaving(false);
    }
  }

  async function reset() {
    const ok = await confirm({
      title: "Put back the built-in roles?",
      body: "Every role you changed or added is replaced by the built-in catalogue.",
      confirmLabel: "Reset roles",
      danger: true,
    });
    if (!ok) return;
    try {
      mutate(await resetRoles());
      setDraft(null);
      toast.done("The built-in roles are back.");
    } catch (e) {
      setError(sentenceOf(e));
    }
  }

  const [flagSay, setFlagSay] = createSignal<{ flag: string; text: string } | null>(null);

  async function flag(key: "enforce_rights" | "share_builds", on: boolean, done: string) {
    const r = loaded();
    if (!r) return;
    setFlagSay(null);
    // Saved at once: it changes what the next session may do.
    try {
      const saved = await saveRoles({ ...(draft() ?? r), [key]: on });
      mutate(saved);
      if (draft()) setDraft({ ...draft()!, [key]: on });
      toast.done(done);
    } catch (e) {
      // The switch goes back to what is saved, and the refusal shows beside it.
      mutate({ ...r });
      setFlagSay({ flag: key, text: sentenceOf(e) });
    }
  }
  const enforce = (on: boolean) => flag("enforce_rights", on, on ? "Role rights are enforced for new sessions." : "Role rights are no longer enforced.");

  return (
    <div class="settings-page" data-test="roles">
      <Show when={loaded.error}>
        <p class="error">{sentenceOf(loaded.error)}</p>
      </Show>
      <Show when={reg()}>
        {(r) => (
          <>
            <label class="row">
              <input type="checkbox" data-test="enforce-rights" checked={loaded()?.enforce_rights ?? false} onChange={(e) => void enforce(e.currentTarget.checked)} />
              <strong>Enforce role rights</strong>
              <span class="quiet">Sessions with a role may read and write only what its rights profile allows.</span>
            </label>
            <Show when={rights() && rightsWithoutCompanion(rights()!, companionState())}>
              {(v) => (
                <p class={v().ok === false ? "error" : "quiet"} data-test="rights-status">
                  {v().sentence}
                </p>
              )}
            </Show>
            <Show when={flagSay()?.flag === "enforce_rights"}>
              <p class="error" data-test="flag-say">{flagSay()!.text}</p>
            </Show>
            <label class="row">
              <input
                type="checkbox"
                data-test="share-builds"
                checked={shareBuildsShown(loaded()?.share_builds ?? false, sccache()).checked}
                disabled={shareBuildsShown(loaded()?.share_builds ?? false, sccache()).disabled}
                onChange={(e) => void flag("share_builds", e.currentTarget.checked, e.currentTarget.checked ? "New sessions share their builds between worktrees." : "New sessions build on their own.")}
              />
              <strong>Share builds between worktrees</strong>
              <span class="quiet">Sessions in worktrees of one project reuse each other's compiled files through a compiler cache.</span>
            </label>
            <Show when={shareBuildsShown(loaded()?.share_builds ?? false, sccache()).note}>
              {(note) => (
                <p class="quiet" data-test="sccache-hint">
                  {note()}
                </p>
              )}
            </Show>
            <Show when={flagSay()?.flag === "share_builds"}>
              <p class="error" data-test="flag-say">{flagSay()!.text}</p>
            </Show>
            <div class="roles-split">
              <ul class="role-list" aria-label="Roles">
                <For each={r().roles}>
                  {(x) => (
                    <li>
                      <button class={role()?.id === x.id ? "nav-item active" : "nav-item"} data-role={x.id} onClick={() => setAt(x.id)}>
                        {x.name || x.id}
                      </button>
                    </li>
                  )}
                </For>
              </ul>
              <Show when={role()}>
                {(cur) => (
                  <div class="role-form" data-test="role-form">
                    <div class="row">
                      <code class="quiet">{cur().id}</code>
                      <Show when={cur().source}>
                        <span class="badge">{String(cur().source)}</span>
                      </Show>
                      <span class="grow" />
                      <button class="small" onClick={() => setDraft(copyRole(r(), cur().id))}>
                        Copy
                      </button>
                      <button class="small" onClick={() => setDraft(removeRole(r(), cur().id))}>
                        Remove
                      </button>
                    </div>
                    <label class="field">
                      <span>Name</span>
                      <input data-test="role-name" value={cur().name} onInput={(e) => edit({ name: e.currentTarget.value })} />
                    </label>
                    <label class="field">
                      <span>Prompt (the role's skill)</span>
                      <textarea data-test="role-skill" rows={6} value={cur().skill} onInput={(e) => edit({ skill: e.currentTarget.value })} />
                    </label>
                    <Show when={roleTerms([cur().skill, ...cur().rules, typeof cur().profile?.delivers === "string" ? (cur().profile!.delivers as string) : ""])}>
                      {(terms) => (
                        <Show when={terms().length}>
                          <dl class="facts small" data-test="role-terms" aria-label="Terms in this role's texts">
                            <For each={terms()}>
                              {(t) => (
                                <>
                                  <dt>{t.term}</dt>
                                  <dd class="quiet">{t.meaning}</dd>
                                </>
                              )}
                            </For>
                          </dl>
                        </Show>
                      )}
                    </Show>
                    <div class="row">
                      <label class="field grow">
                        <span>Model</span>
                        <input value={cur().model} onInput={(e) => edit({ model: e.currentTarget.value })} />
                      </label>
                      <label class="field grow">
                        <span>Effort</span>
                        <input value={cur().effort} onInput={(e) => edit({ effort: e.currentTarget.value })} />
                      </label>
                      <label class="field grow">
                        <span>Permission mode</span>
                        <input value={cur().permission} onInput={(e) => edit({ permission: e.currentTarget.value })} />
                      </label>
                    </div>
                    <div class="row">
                      <label class="field grow">
                        <span>Allowed tools (one per line)</span>
                        <textarea rows={3} value={cur().allow.join("\n")} onChange={(e) => edit({ allow: lines(e.currentTarget.value) })} />
                      </label>
                      <label class="field grow">
                        <span>Denied tools (one per line)</span>
                        <textarea rows={3} value={cur().deny.join("\n")} onChange={(e) => edit({ deny: lines(e.currentTarget.value) })} />
                      </label>
                    </div>
                    <label class="field">
                      <span>Rules (one per line)</span>
                      <textarea rows={3} value={cur().rules.join("\n")} onChange={(e) => edit({ rules: lines(e.currentTarget.value) })} />
                    </label>
                    <Show
                      when={cur().profile}
                      fallback={<p class="quiet">No rights profile: this role is not limited by rights.</p>}
                    >
                      {(p) => (
                        <fieldset class="profile">
                          <legend>Rights profile</legend>
                          <label class="field">
                            <span>Stages (comma separated)</span>
                            <input
                              value={p().stages.join(", ")}
                              onChange={(e) => edit(withStages(cur(), e.currentTarget.value.split(",").map((x) => x.trim()).filter(Boolean)))}
                            />
                          </label>
                          <label class="field">
                            <span>What it delivers</span>
                            <input data-test="profile-delivers" value={typeof p().delivers === "string" ? (p().delivers as string) : ""} onChange={(e) => edit(withDelivers(cur(), e.currentTarget.value.trim()))} />
                          </label>
                          <table class="path-classes" data-test="path-classes">
                            <thead>
                              <tr>
                                <th>Paths</th>
                                <For each={PATH_LISTS}>{(l) => <th>{l.title}</th>}</For>
                              </tr>
                            </thead>
                            <tbody>
                              <For each={PATH_CLASSES}>
                                {(cls) => (
                                  <tr>
                                    <td>{cls.replaceAll("_", " ")}</td>
                                    <For each={PATH_LISTS}>
                                      {(l) => (
                                        <td>
                                          <input
                                            type="checkbox"
                                            data-path={`${l.list}:${cls}`}
                                            aria-label={`${l.title}: ${cls.replaceAll("_", " ")}`}
                                            checked={classesOf(cur(), l.list).includes(cls)}
                                            onChange={(e) => edit(withPathClass(cur(), l.list, cls, e.currentTarget.checked))}
                                          />
                                        </td>
                                      )}
                                    </For>
                                  </tr>
                                )}
                              </For>
                            </tbody>
                          </table>
                        </fieldset>
                      )}
                    </Show>
                  </div>
                )}
              </Show>
            </div>
            <Show when={error()}>
              <p class="error" data-test="roles-error">
                {error()}
              </p>
            </Show>
            <div class="row">
              <button class="primary" data-test="roles-save" disabled={!draft() || saving()} onClick={() => void save()}>
                Save roles
              </button>
              <button disabled={!draft()} onClick={() => setDraft(null)}>
                Discard changes
              </button>
              <span class="grow" />
              <button onClick={() => void reset()}>Reset to the built-in roles…</button>
            </div>
          </>
        )}
      </Show>
    </div>
  );
}
