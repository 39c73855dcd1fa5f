// Shown until the web interface is built into the program.
const root = document.getElementById("root");
const heading = document.createElement("h1");
heading.textContent = "Lexiconhaven";
const note = document.createElement("p");
note.textContent = "The web interface is not part of this build.";
root.append(heading, note);
document.documentElement.dataset.ready = "true";
