-- Loaded first as well: the game's settings.
GameConfig = {
  title = "Sample game",
  version = 1,
}
