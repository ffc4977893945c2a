import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { exactly, jobScenario, journey, openPage, waitForText } from '../lib/harness.mjs';

test('"Use this folder" acts on what is shown, and a folder of projects is refused by name', { timeout: 120000 }, async () => {
  const scenario = jobScenario({ stages: [{ name: 'Read the shop', summary: 'Read the shop' }] });
  // The browser logs the refused preparation (answered as the other refusals of a folder are).
  const ignoreConsole = (message) => message.includes('status of 500 (Internal Server Error)');
  await journey('folder-of-projects', { world: { scenario, extraFolders: ['blog', 'notes'] }, ignoreConsole }, async ({ world, browser, origin }) => {
    const projects = path.dirname(world.project);
    execFileSync('git', ['init', '-q', path.join(projects, 'blog')]);

    const page = await openPage(browser, origin);
    await page.click('#findProject');
    await page.locator('#finderRoots .root-chip', { hasText: exactly('Projects') }).click();
    await waitForText(page, '#browsePath', projects);

    // Search results are not the folder browsed before: the button does not act on it.
    await page.fill('#projectSearch', 'demo-shop');
    await page.press('#projectSearch', 'Enter');
    await page.locator(`#finderResults button[aria-label="Use ${world.project}"]`).waitFor();
    assert.equal(await page.locator('#useBrowseFolder').isDisabled(), true);

    // Browsing the folder of projects and using it is refused with the projects named.
    await page.locator('#finderRoots .root-chip', { hasText: exactly('Projects') }).click();
    await waitForText(page, '#browsePath', projects);
    await page.click('#useBrowseFolder');
    await waitForText(page, '#projectNotice', 'This looks like a folder of projects; choose one of them: blog');
    assert.equal(fs.existsSync(path.join(projects, '.git')), false);

    // One of them is prepared as usual.
    await page.click('#findProject');
    await page.fill('#projectSearch', 'demo-shop');
    await page.press('#projectSearch', 'Enter');
    await page.locator(`#finderResults button[aria-label="Use ${world.project}"]`).click();
    await waitForText(page, '#selectedContext', world.project);
    assert.equal(fs.existsSync(path.join(projects, '.git')), false);
  });
});
